#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/folder_opener.hpp"

namespace mirelune {
namespace {

class RecordingFolderOpener final : public FolderOpener {
 public:
  explicit RecordingFolderOpener(std::string file) : m_file(std::move(file)) {}
  std::expected<void, OpenerError> open(const std::string& folder) override {
    std::lock_guard lock(m_mutex);
    // The name is UTF-8 on every system (Windows would read a narrow name in its code page).
    std::ofstream out(std::filesystem::path(std::u8string(m_file.begin(), m_file.end())),
                      std::ios::binary | std::ios::app);
    out << folder << '\n';
    if (!out.flush())
      return std::unexpected(OpenerError{OpenerError::Kind::not_recorded, 0, m_file});
    return {};
  }

 private:
  std::mutex m_mutex;
  std::string m_file;
};

}  // namespace

std::shared_ptr<FolderOpener> recording_folder_opener(std::string file) {
  return std::make_shared<RecordingFolderOpener>(std::move(file));
}

}  // namespace mirelune
