/*
 * Moves files, creates folders and removes files through POSIX calls, reporting a failure as the
 * system's message with the path or paths concerned. PosixFileOps carries out the single steps and
 * answers with 0 or an errno value. FaultInjectingFileOps stands in front of another FileOps and
 * passes a call on only when its rule answers 0. The free functions work on either one, and choose
 * their fallbacks by the errno of the step before: a rename first, then link and unlink, and a
 * copy when two volumes are involved.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"

#ifndef RENAME_NOREPLACE
// For C library headers that do not declare the flag; the value is the one the Linux kernel
// defines.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace mirelune {
namespace {

std::string describe(int err) {
  return std::strerror(err);
}
std::string fail_text(int err, const std::string& path) {
  return fmt::format("{}: '{}'", describe(err), path);
}
std::string fail_text(int err, const std::string& from, const std::string& to) {
  return fmt::format("{}: '{}' -> '{}'", describe(err), from, to);
}

// The file system does not know RENAME_NOREPLACE.
bool flag_refused(int err) {
  // EINVAL is the kernel's answer when the file system lacks the flag, and ENOSYS when the kernel
  // lacks the call. rename_noreplace also returns ENOSYS itself where the system call has no
  // number at build time.
  return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

// Closes once and does not try again: Linux releases the descriptor even when close reports EINTR,
// and a second close could hit one that another thread has just opened.
int retry_close(int fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

class PosixFileOps final : public FileOps {
 public:
  int rename_noreplace(const std::string& from, const std::string& to) override {
#ifdef SYS_renameat2
    // The kernel checks for the target and renames in one step, which leaves no gap for another
    // process to create `to`. A separate existence test before a plain rename would have one.
    long rc =
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    return rc == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOSYS;
#endif
  }
  int link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int unlink(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
  int mkdir(const std::string& path) override {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  }
  int status(const std::string& path, bool follow, struct ::stat& out) override {
    int rc = follow ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out);
    return rc == 0 ? 0 : errno;
  }
  int copy_new(const std::string& from, const std::string& to) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct ::stat st {};
    if (::fstat(in, &st) != 0) {
      int err = errno;
      ::close(in);
      return err;
    }
    // O_EXCL turns an existing target into EEXIST, on which copy_across tries another name, and
    // that file is left alone. Mode 0600 keeps the content to the owner until the source's mode is
    // set below.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return err;
    }
    int err = copy_content(in, out);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. Unlike the mode given to open, this one is not narrowed by the umask.
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (err == 0) {
      // The times are set after the content, since each write would move the modification time
      // again.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out, times) != 0) err = errno;
    }
    // The flush comes last so that it covers content, mode and times together.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    int close_err = retry_close(out);
    // Closing can still report a write error, which must fail the copy; an earlier error takes
    // precedence.
    if (err == 0) err = close_err;
    ::close(in);
    if (err != 0) ::unlink(to.c_str());
    return err;
  }
  int sync_dir(const std::string& dir) override {
    // The folder itself has to be opened and flushed, because fsync on a file does not necessarily
    // make its directory entry durable.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }

 private:
  static int copy_content(int in, int out) {
    // copy_file_range lets the kernel (or the file system) do the work; plain read/write where
    // it refuses.
    for (;;) {
      // Null offsets make the call use and advance the positions of both descriptors. If it is
      // refused after part of the file, the read and write loop below carries on from that point.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) return 0;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF)
        break;
      return errno;
    }
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // write may take less than it was offered: if 4096 of 65536 bytes go out, the next round
      // offers the remaining 61440 from buf + 4096.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  }
};

// A hidden name of our own in the target's folder, so a half-made copy is never visible under
// the final name and is not taken for a photo.
std::string temp_name_in(const std::string& dir) {
  unsigned char bytes[8];
  if (!random_bytes(bytes, sizeof bytes)) {
    // The name has to be unlikely to clash, not secret, so plain random() will do here. A clash
    // shows up as EEXIST from copy_new.
    for (auto& b : bytes) b = static_cast<unsigned char>(::random());
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return path_join(dir, ".mirelune-" + hex + ".tmp");
}

// Gives `tmp` the final name without replacing anything; `tmp` is gone afterwards either way.
int publish(FileOps& ops, const std::string& tmp, const std::string& to) {
  int err = ops.rename_noreplace(tmp, to);
  if (flag_refused(err)) {
    // link refuses an existing target just as the flagged rename does, so nothing is replaced on
    // this way either.
    err = ops.link(tmp, to);
    if (err == 0) ops.unlink(tmp);
  }
  if (err != 0) ops.unlink(tmp);
  return err;
}

std::expected<void, std::string> copy_across(FileOps& ops, const std::string& from,
                                             const std::string& to) {
  const std::string dir = path_dirname(to);
  std::string tmp;
  // EEXIST lets the loop start; afterwards only a taken name causes another try. When eight names
  // in a row are taken, EEXIST is what the caller gets.
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    tmp = temp_name_in(dir);
    err = ops.copy_new(from, tmp);
  }
  if (err != 0) return std::unexpected(fail_text(err, from, to));
  err = publish(ops, tmp, to);
  if (err != 0) return std::unexpected(fail_text(err, from, to));
  // Durability only: the copy is complete and named; a folder that cannot be flushed does not
  // make the move fail.
  ops.sync_dir(dir);
  // The source goes only after the copy has its final name, so a failure up to here leaves it
  // untouched.
  err = ops.unlink(from);
  if (err != 0) {
    ops.unlink(to);
    return std::unexpected(fail_text(err, from));
  }
  return {};
}

}  // namespace

std::shared_ptr<FileOps> posix_file_ops() {
  return std::make_shared<PosixFileOps>();
}

FaultInjectingFileOps::FaultInjectingFileOps(std::shared_ptr<FileOps> base, Rule rule)
    : m_base(std::move(base)), m_rule(std::move(rule)) {}

void FaultInjectingFileOps::set_rule(Rule rule) {
  std::lock_guard lock(m_mutex);
  m_rule = std::move(rule);
}

// The rule is copied under the lock and called outside it, so a rule may call set_rule without a
// deadlock. An empty rule answers 0 and lets the call through. Operations on a single path leave
// path2 at its default.
int FaultInjectingFileOps::ask(FileOp op, const std::string& path, const std::string& path2) {
  Rule rule;
  {
    std::lock_guard lock(m_mutex);
    rule = m_rule;
  }
  return rule ? rule(op, path, path2) : 0;
}

int FaultInjectingFileOps::rename_noreplace(const std::string& from, const std::string& to) {
  // A nonzero answer is returned as the step's own errno and the base is not called, so an
  // injected failure changes nothing on disk. The other operations follow the same pattern.
  if (int err = ask(FileOp::rename_noreplace, from, to)) return err;
  return m_base->rename_noreplace(from, to);
}
int FaultInjectingFileOps::link(const std::string& from, const std::string& to) {
  if (int err = ask(FileOp::link, from, to)) return err;
  return m_base->link(from, to);
}
int FaultInjectingFileOps::unlink(const std::string& path) {
  if (int err = ask(FileOp::unlink, path)) return err;
  return m_base->unlink(path);
}
int FaultInjectingFileOps::mkdir(const std::string& path) {
  if (int err = ask(FileOp::mkdir, path)) return err;
  return m_base->mkdir(path);
}
int FaultInjectingFileOps::status(const std::string& path, bool follow, struct ::stat& out) {
  if (int err = ask(FileOp::status, path)) return err;
  return m_base->status(path, follow, out);
}
int FaultInjectingFileOps::copy_new(const std::string& from, const std::string& to) {
  // The whole copy is one step for a rule; errors between opening, writing and flushing cannot be
  // injected from here.
  if (int err = ask(FileOp::copy_new, from, to)) return err;
  return m_base->copy_new(from, to);
}
int FaultInjectingFileOps::sync_dir(const std::string& dir) {
  if (int err = ask(FileOp::sync_dir, dir)) return err;
  return m_base->sync_dir(dir);
}

std::expected<void, std::string> move_file(FileOps& ops, const std::string& from,
                                           const std::string& to) {
  struct ::stat st {};
  if (int err = ops.status(from, true, st)) return std::unexpected(fail_text(err, from));
  // Photos only: a folder could be renamed but never copied across volumes.
  if (S_ISDIR(st.st_mode)) return std::unexpected(fail_text(EISDIR, from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail_text(EINVAL, from));

  int err = ops.rename_noreplace(from, to);
  if (err == 0) return {};
  if (flag_refused(err)) {
    err = ops.link(from, to);
    if (err == 0) {
      err = ops.unlink(from);
      if (err == 0) return {};
      // Takes the new name away again, so the file stays only under `from`; the error reported is
      // that of the failed unlink.
      ops.unlink(to);
      return std::unexpected(fail_text(err, from));
    }
  }
  // EXDEV may come from the rename or from the link that replaced it, so the test follows both.
  if (err == EXDEV) return copy_across(ops, from, to);
  return std::unexpected(fail_text(err, from, to));
}

std::expected<void, std::string> make_dirs(FileOps& ops, const std::string& path) {
  if (path.empty()) return std::unexpected(fail_text(ENOENT, path));
  struct ::stat st {};
  if (ops.status(path, true, st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fail_text(ENOTDIR, path));
  }
  std::string parent = path_dirname(path);
  // Parents are made first, down from the outermost missing one. A path that is its own parent
  // ends the recursion.
  if (!parent.empty() && parent != path) {
    if (auto made = make_dirs(ops, parent); !made) return made;
  }
  int err = ops.mkdir(path);
  // EEXIST is a success if a folder stands there now, as when another process made it after the
  // first status call. A file in its place remains an error.
  if (err == EEXIST && ops.status(path, true, st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err != 0) return std::unexpected(fail_text(err, path));
  return {};
}

bool path_exists(FileOps& ops, const std::string& path) {
  struct ::stat st {};
  // Without following links, a dangling link counts as existing. Any error gives false, so a path
  // that cannot be examined looks the same as a missing one.
  return ops.status(path, false, st) == 0;
}

std::expected<void, std::string> remove_file(FileOps& ops, const std::string& path) {
  if (int err = ops.unlink(path)) return std::unexpected(fail_text(err, path));
  return {};
}

}  // namespace mirelune
