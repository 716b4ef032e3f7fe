#pragma once
// The one seam through which the program reaches the disk: the filing and undo, the JSON files,
// the photos it reads, the inbox listings and the page server's folder.
// Every primitive answers a FileError (none on success) and takes UTF-8 paths with "/" as the
// separator, so the interface holds no type of any one system. The system's own version lives in
// file_system_posix.cpp (another platform adds its own file); tests use MemoryFileSystem and
// FaultInjectingFileSystem, which fail or cut off any single step.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_error.hpp"

namespace mirelune {

enum class FileType : std::uint8_t { file, folder, link, other };

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  // Two paths with the same volume and file id are one file (hard links).
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  std::uint32_t permissions = 0;  // the system's permission bits, only given back to it
};

// A file being written. Destroying it closes it without reporting.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual FileError append(std::string_view data) = 0;
  // Content and size on the device before it answers.
  virtual FileError sync() = 0;
  virtual FileError close() = 0;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `capacity` bytes; `got` 0 at the end of the file.
  virtual FileError read(char* buffer, std::size_t capacity, std::size_t& got) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the file exclusively: `exists` when anything stands at the path.
  virtual FileError open_new(const std::string& path, std::unique_ptr<WritableFile>& out) = 0;
  // Opens an existing file for writing at its end.
  virtual FileError open_append(const std::string& path, std::unique_ptr<WritableFile>& out) = 0;
  virtual FileError open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) = 0;

  // With follow_links false a link is reported as itself (a dangling one exists).
  virtual FileError status(const std::string& path, bool follow_links, FileStatus& out) = 0;
  // Names of the entries directly in the folder, without "." and "..", in no set order.
  virtual FileError list_folder(const std::string& path, std::vector<std::string>& names) = 0;

  virtual FileError make_folder(const std::string& path) = 0;
  virtual FileError remove_file(const std::string& path) = 0;
  // Only an empty folder: `not_empty` otherwise.
  virtual FileError remove_folder(const std::string& path) = 0;

  // Atomic replace of a file (the JSON files' last step).
  virtual FileError rename_replace(const std::string& from, const std::string& to) = 0;
  // Never replaces: `exists` when anything stands at `to`; `unsupported` where the file system
  // cannot refuse atomically; `cross_volume` between volumes.
  virtual FileError rename_noreplace(const std::string& from, const std::string& to) = 0;
  // A second name for a file: `exists`, `unsupported`, `cross_volume` as above.
  virtual FileError link(const std::string& from, const std::string& to) = 0;
  // Creates `to` exclusively with the content, permissions and access and modification times of
  // `from`, synced. On failure `to` does not exist afterwards (unless it existed before).
  virtual FileError copy_new(const std::string& from, const std::string& to) = 0;
  virtual FileError set_permissions(const std::string& path, std::uint32_t permissions) = 0;

  // Makes the folder's entries (creations, renames, removals) durable.
  virtual FileError sync_folder(const std::string& path) = 0;

  // The absolute path of what stands at `path` as the system names it, every link followed and
  // "." and ".." steps resolved: what a server that must stay inside its folder compares.
  virtual FileError real_path(const std::string& path, std::string& out) = 0;
};

// The running system's file system.
std::shared_ptr<FileSystem> system_file_system();

}  // namespace mirelune
