#include "common/fs_util.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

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

FolderCount count_image_entries(const std::string& folder, const PhotoFormats& formats) {
  FolderCount count;
  for_each_entry(folder, [&](std::string_view n) {
    if (is_image_file(n, formats))
      ++count.photos;
    else if (std::string ext = left_out_extension(n, formats); !ext.empty())
      ++count.left_out[ext];
  });
  return count;
}

std::vector<FolderCount> count_image_entries_each(const std::vector<std::string>& folders,
                                                  const PhotoFormats& formats) {
  std::vector<FolderCount> counts(folders.size());
  constexpr std::size_t kMaxThreads = 6;
  const std::size_t threads = std::min(folders.size(), kMaxThreads);
  if (threads <= 1) {
    for (std::size_t i = 0; i < folders.size(); ++i)
      counts[i] = count_image_entries(folders[i], formats);
    return counts;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();)
      counts[i] = count_image_entries(folders[i], formats);
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one does the rest
      }
    }
    work();
  }
  return counts;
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
