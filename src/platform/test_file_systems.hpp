#pragma once
// File systems for tests, on the same seam as the real one: a whole file system in memory, and a
// wrapper around any file system that fails or cuts off a chosen step, the way a full disk, a
// refused rename or a killed process would.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_system.hpp"

namespace mirelune {

// Folders and files in memory; "/" exists from the start. It holds no symbolic links, so the
// real path of an entry is its path with "." and ".." resolved. Paths below a prefix given to
// add_volume lie on a volume of their own, so renames and links between them fail with
// cross_volume. Thread-safe.
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;
  void add_volume(const std::string& prefix);
  // What a power cut would leave: every file keeps only the content its last sync made durable.
  void drop_unsynced_data();

  FileError open_new(const std::string& path, std::unique_ptr<WritableFile>& out) override;
  FileError open_append(const std::string& path, std::unique_ptr<WritableFile>& out) override;
  FileError open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) override;
  FileError status(const std::string& path, bool follow_links, FileStatus& out) override;
  FileError list_folder(const std::string& path, std::vector<std::string>& names) override;
  FileError make_folder(const std::string& path) override;
  FileError remove_file(const std::string& path) override;
  FileError remove_folder(const std::string& path) override;
  FileError rename_replace(const std::string& from, const std::string& to) override;
  FileError rename_noreplace(const std::string& from, const std::string& to) override;
  FileError link(const std::string& from, const std::string& to) override;
  FileError copy_new(const std::string& from, const std::string& to) override;
  FileError set_permissions(const std::string& path, std::uint32_t permissions) override;
  FileError sync_folder(const std::string& path) override;
  FileError real_path(const std::string& path, std::string& out) override;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Every step a wrapped file system (or one of its open files) can take.
enum class FileStep {
  open_new,
  open_append,
  open_read,
  read,
  append,
  sync,
  close,
  status,
  list_folder,
  make_folder,
  remove_file,
  remove_folder,
  rename_replace,
  rename_noreplace,
  link,
  copy_new,
  set_permissions,
  sync_folder,
  real_path,
};
const char* step_name(FileStep step);

// What the rule does to a step: `error` none lets it through; otherwise the step is not taken
// and answers the error, except that a torn append first writes the first half of its data.
struct Fault {
  FileError error = FileError::none;
  bool torn = false;
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  // `path` of a file's own steps (read, append, sync, close) is the path it was opened with.
  using Rule =
      std::function<Fault(FileStep step, const std::string& path, const std::string& path2)>;
  explicit FaultInjectingFileSystem(std::shared_ptr<FileSystem> base, Rule rule = nullptr);
  ~FaultInjectingFileSystem() override;
  void set_rule(Rule rule);
  // From the step numbered `step` (counting from 0) on, nothing reaches the wrapped file system
  // any more, as after a kill: that step and all later ones fail with io, and an append among
  // them is torn (half of it written) when `torn` is set.
  void cut_off_at(std::size_t step, bool torn = false);
  // Steps asked for so far, refused ones included.
  std::size_t steps() const;

  FileError open_new(const std::string& path, std::unique_ptr<WritableFile>& out) override;
  FileError open_append(const std::string& path, std::unique_ptr<WritableFile>& out) override;
  FileError open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) override;
  FileError status(const std::string& path, bool follow_links, FileStatus& out) override;
  FileError list_folder(const std::string& path, std::vector<std::string>& names) override;
  FileError make_folder(const std::string& path) override;
  FileError remove_file(const std::string& path) override;
  FileError remove_folder(const std::string& path) override;
  FileError rename_replace(const std::string& from, const std::string& to) override;
  FileError rename_noreplace(const std::string& from, const std::string& to) override;
  FileError link(const std::string& from, const std::string& to) override;
  FileError copy_new(const std::string& from, const std::string& to) override;
  FileError set_permissions(const std::string& path, std::uint32_t permissions) override;
  FileError sync_folder(const std::string& path) override;
  FileError real_path(const std::string& path, std::string& out) override;

  struct Shared;

 private:
  std::shared_ptr<FileSystem> m_base;
  std::shared_ptr<Shared> m_shared;
};

}  // namespace mirelune
