#pragma once
// Small helpers for the filing tests: a scratch folder that removes itself, and file
// shortcuts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/file_system.hpp"

namespace mirelune::testing_fs {

namespace fs = std::filesystem;

// A path written with "/" in the system's own form (Windows: "\\").
inline std::string native(std::string path) {
#ifdef _WIN32
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

class ScratchDir {
 public:
  // Under `base` (the system's temporary folder when empty).
  explicit ScratchDir(const std::string& base = {}) {
    std::string root = base.empty() ? fs::temp_directory_path().string() : base;
    if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    // A fresh name of our own: creating the folder is what claims it.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "/mirelune-filing-%08x", static_cast<unsigned>(random()));
      std::error_code ec;
      if (fs::create_directory(root + name, ec)) m_path = root + name;
    }
    if (m_path.empty()) throw std::runtime_error("no scratch folder in " + root);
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
  auto sys = system_file_system();
  FileStatus sa, sb;
  return sys->status(a, true, sa) == FileError::none &&
         sys->status(b, true, sb) == FileError::none && sa.volume != sb.volume;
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
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace mirelune::testing_fs
