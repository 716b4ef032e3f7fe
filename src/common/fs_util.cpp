#include "common/fs_util.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "common/image_files.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

std::optional<std::vector<std::string>> list_entry_names(const std::string& folder) {
  // The empty path is no folder here (the seam would read it as the current one).
  if (folder.empty()) return std::nullopt;
  std::vector<std::string> names;
  if (system_file_system()->list_folder(folder, names) != FileError::none) return std::nullopt;
  return names;
}

std::size_t count_image_entries(const std::string& folder) {
  const auto names = list_entry_names(folder);
  if (!names) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*names, is_image_file));
}

std::vector<std::size_t> count_image_entries_each(const std::vector<std::string>& folders) {
  std::vector<std::size_t> counts(folders.size(), 0);
  constexpr std::size_t kMaxThreads = 6;
  const std::size_t threads = std::min(folders.size(), kMaxThreads);
  if (threads <= 1) {
    for (std::size_t i = 0; i < folders.size(); ++i) counts[i] = count_image_entries(folders[i]);
    return counts;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();)
      counts[i] = count_image_entries(folders[i]);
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
  return !path.empty() && path_exists(*system_file_system(), path);
}

}  // namespace mirelune
