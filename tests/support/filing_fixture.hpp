#pragma once
// Small helpers for the filing tests: a scratch folder that removes itself, and file
// shortcuts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirelune::testing_fs {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  // Under `base` (the system's temporary folder when empty).
  explicit ScratchDir(const std::string& base = {}) {
    std::string root = base.empty() ? fs::temp_directory_path().string() : base;
    std::string pattern = root + "/mirelune-filing-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + root);
    m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
};

// True when both paths exist and lie on different volumes (for cross-volume move tests).
inline bool on_separate_volumes(const std::string& a, const std::string& b) {
  struct ::stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

inline void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace mirelune::testing_fs
