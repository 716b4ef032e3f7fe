/*
 * Lists folders through the FileSystem interface and counts their photos, for one folder or for
 * several at once. The bulk count shares the folders among a few threads, each calling
 * count_image_entries, and returns the results in the order of the input.
 */
#include "common/fs_util.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "common/image_files.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

std::optional<std::vector<std::string>> list_entry_names(FileSystem& fs,
                                                         const std::string& folder) {
  // The empty path is no folder here (the seam would read it as the current one).
  if (folder.empty()) return std::nullopt;
  std::vector<std::string> names;
  if (fs.list_folder(folder, names) != FileError::none) return std::nullopt;
  return names;
}

FolderCount count_image_entries(FileSystem& fs, const std::string& folder,
                                const PhotoFormats& formats) {
  FolderCount count;
  const auto names = list_entry_names(fs, folder);
  // A folder that cannot be listed gives zero counts, the same answer as an empty one.
  if (!names) return count;
  for (const auto& n : *names) {
    if (is_image_file(n, formats))
      ++count.photos;
    else if (std::string ext = left_out_extension(n, formats); !ext.empty())
      ++count.left_out[ext];
  }
  return count;
}

std::vector<FolderCount> count_image_entries_each(FileSystem& fs,
                                                  const std::vector<std::string>& folders,
                                                  const PhotoFormats& formats) {
  std::vector<FolderCount> counts(folders.size());
  constexpr std::size_t kMaxThreads = 6;
  const std::size_t threads = std::min(folders.size(), kMaxThreads);
  if (threads <= 1) {
    for (std::size_t i = 0; i < folders.size(); ++i)
      counts[i] = count_image_entries(fs, folders[i], formats);
    return counts;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread, so no two write the same element and counts needs
    // no lock.
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();)
      counts[i] = count_image_entries(fs, folders[i], formats);
  };
  {
    // The jthreads join when this block ends, so counts is complete before it is returned.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread works too: ten folders make five extra threads.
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

}  // namespace mirelune
