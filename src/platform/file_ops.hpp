#pragma once
// The file operations that filing needs, behind one narrow seam. FileOps holds the primitives
// (each answers 0 or an errno value); the free functions below build the moves, folder
// creation and removal on top of them, so a test can wrap the primitives and fail any single
// step (a removal after a copy, a refused flag, a full disk) without touching the algorithm.
#include <sys/stat.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_moves.hpp"

namespace mirelune {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // renameat2(RENAME_NOREPLACE): EEXIST when anything exists at `to`; EINVAL, ENOSYS or
  // ENOTSUP where the file system does not know the flag; EXDEV across volumes.
  virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
  virtual int link(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int mkdir(const std::string& path) = 0;
  // lstat when follow is false.
  virtual int status(const std::string& path, bool follow, struct ::stat& out) = 0;
  // Creates `to` exclusively (O_EXCL) and gives it the content, mode and access and
  // modification times of `from`, flushed to disk. On failure `to` does not exist afterwards
  // (unless it existed before: EEXIST).
  virtual int copy_new(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries to disk.
  virtual int sync_dir(const std::string& dir) = 0;
};

// The system's own implementation (POSIX).
std::shared_ptr<FileOps> posix_file_ops();

// A wrapper for tests: every primitive first asks the rule, which may inject an errno value
// (returned without calling the wrapped object), sleep, or look around and answer 0 to let the
// call through. Thread-safe as long as the rule is.
enum class FileOp { rename_noreplace, link, unlink, mkdir, status, copy_new, sync_dir };
class FaultInjectingFileOps : public FileOps {
 public:
  using Rule = std::function<int(FileOp op, const std::string& path, const std::string& path2)>;
  explicit FaultInjectingFileOps(std::shared_ptr<FileOps> base, Rule rule = nullptr);
  void set_rule(Rule rule);

  int rename_noreplace(const std::string& from, const std::string& to) override;
  int link(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int mkdir(const std::string& path) override;
  int status(const std::string& path, bool follow, struct ::stat& out) override;
  int copy_new(const std::string& from, const std::string& to) override;
  int sync_dir(const std::string& dir) override;

 private:
  int ask(FileOp op, const std::string& path, const std::string& path2 = {});
  std::shared_ptr<FileOps> m_base;
  std::mutex m_mutex;
  Rule m_rule;
};

// Moves one file from `from` to `to` and never replaces anything: when anything (a file, a
// folder, a dangling link) exists at `to`, the move fails and nothing changes. Within a volume
// a no-replace rename (or link + unlink where the flag is refused); across volumes a copy into
// a hidden temporary file in the target's folder that is published under the final name
// without replacing, and only then the source removed. When the source cannot be removed the
// copy is removed again and the move fails: the file is never left in two places. The error is
// the system's description with the paths.
std::expected<void, std::string> move_file(FileOps& ops, const std::string& from,
                                           const std::string& to);
// mkdir -p; an existing folder is fine, an existing non-folder is ENOTDIR/EEXIST.
std::expected<void, std::string> make_dirs(FileOps& ops, const std::string& path);
// True when anything exists at path (a dangling link counts).
bool path_exists(FileOps& ops, const std::string& path);
std::expected<void, std::string> remove_file(FileOps& ops, const std::string& path);

}  // namespace mirelune
