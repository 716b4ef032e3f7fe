#include "common/fs_util.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/image_files.hpp"

namespace mirelune {

namespace {

bool is_dot_entry(const char* n) {
  return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Calls f(name, length) for every entry; false when the folder cannot be opened.
template <typename F>
bool for_each_entry(const std::string& folder, F&& f) {
  if (folder.empty()) return false;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = ::readdir(dir)) {
    if (is_dot_entry(e->d_name)) continue;
    f(std::string_view(e->d_name, std::strlen(e->d_name)));
  }
  ::closedir(dir);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> list_entry_names(const std::string& folder) {
  std::vector<std::string> names;
  if (!for_each_entry(folder, [&](std::string_view n) { names.emplace_back(n); }))
    return std::nullopt;
  return names;
}

std::size_t count_image_entries(const std::string& folder) {
  std::size_t count = 0;
  for_each_entry(folder, [&](std::string_view n) {
    if (is_image_file(n)) ++count;
  });
  return count;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool make_folders(const std::string& folder) {
  if (folder.empty()) return true;  // the current folder
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

}  // namespace mirelune
