// The FileSystem seam on POSIX (Linux). The one place where errno values become FileError.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_system.hpp"

#ifndef RENAME_NOREPLACE
// Older system headers lack the name; this is the kernel's own bit for it, so the raw system call
// in rename_noreplace can pass it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace mirelune {
namespace {

// EINVAL, ENOSYS and ENOTSUP all become unsupported, so a caller can tell a refused operation from
// a failed one. Methods where one of these codes means something else must look at errno before
// coming here.
FileError from_errno(int err) {
  switch (err) {
    case 0:
      return FileError::none;
    case EEXIST:
      return FileError::exists;
    case ENOENT:
      return FileError::not_found;
    case EACCES:
    case EPERM:
      return FileError::no_permission;
    case ENOSPC:
    case EDQUOT:
      return FileError::disk_full;
    case EROFS:
      return FileError::read_only;
    case EISDIR:
      return FileError::is_folder;
    case ENOTDIR:
      return FileError::not_folder;
    case ENOTEMPTY:
      return FileError::not_empty;
    case EXDEV:
      return FileError::cross_volume;
    case EINVAL:
    case ENOSYS:
    case ENOTSUP:
      return FileError::unsupported;
    case ENAMETOOLONG:
      return FileError::name_too_long;
    case EBUSY:
    case ETXTBSY:
      return FileError::busy;
    case EIO:
      return FileError::io;
    case EILSEQ:  // a name the file system's encoding cannot hold
      return FileError::invalid_name;
    default:
      return FileError::other;
  }
}

FileError last_error() {
  return from_errno(errno);
}

// Reads errno only when rc reports failure, so it has to run straight after the system call,
// before anything else can overwrite errno.
FileError check(int rc) {
  return rc == 0 ? FileError::none : last_error();
}

// Creating an entry: EINVAL there is a name the file system refuses (vfat and exfat say so for
// "Wat?"), not a flag it lacks.
FileError creation_error() {
  return errno == EINVAL ? FileError::invalid_name : last_error();
}

// A write may take only part of the data, so the loop goes on from where it stopped: if 4 of 10
// bytes are accepted, the next call gets data + 4 and size 6. A size of 0 answers none without a
// call.
FileError write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal arrived before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return FileError::none;
}

// Owns the descriptor. After close() m_fd is -1, and append, sync and a second close answer other
// instead of touching a number the system may have given to another file.
class PosixWritable final : public WritableFile {
 public:
  explicit PosixWritable(int fd) : m_fd(fd) {}
  ~PosixWritable() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileError append(std::string_view data) override {
    if (m_fd < 0) return FileError::other;
    return write_all(m_fd, data.data(), data.size());
  }
  FileError sync() override {
    if (m_fd < 0) return FileError::other;
    // fdatasync writes the content and the metadata needed to read it back, such as the size, but
    // may leave out the timestamps.
    return check(::fdatasync(m_fd));
  }
  FileError close() override {
    if (m_fd < 0) return FileError::other;
    int rc = ::close(m_fd);
    // Cleared even when close fails: Linux has released the descriptor by then, and closing it
    // again from the destructor could hit someone else's file.
    m_fd = -1;
    return check(rc);
  }

 private:
  int m_fd;
};

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(int fd) : m_fd(fd) {}
  ~PosixReadable() override { ::close(m_fd); }
  FileError read(char* buffer, std::size_t capacity, std::size_t& got) override {
    got = 0;
    for (;;) {
      // One successful read is enough, so got may be smaller than capacity before the end of the
      // file; callers read on until got is 0.
      ssize_t n = ::read(m_fd, buffer, capacity);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return FileError::none;
      }
      if (errno != EINTR) return last_error();
    }
  }

 private:
  int m_fd;
};

// copy_file_range lets the kernel (or the file system) do the work; plain read/write where it
// refuses.
int copy_content(int in, int out) {
  for (;;) {
    // The null offsets make the kernel use and advance both file positions. That lets the
    // read/write loop below carry on from wherever this one stopped, without repeating or skipping
    // bytes.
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
    // The inner loop empties the buffer before the next read, since a short write would otherwise
    // lose the rest of it.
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

class PosixFileSystem final : public FileSystem {
 public:
  FileError open_new(const std::string& path, std::unique_ptr<WritableFile>& out) override {
    // O_EXCL makes the existence check and the creation one step, so two programs cannot both
    // create the file. The umask still narrows 0666.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return creation_error();
    out = std::make_unique<PosixWritable>(fd);
    return FileError::none;
  }
  FileError open_append(const std::string& path, std::unique_ptr<WritableFile>& out) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return last_error();
    out = std::make_unique<PosixWritable>(fd);
    return FileError::none;
  }
  FileError open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    struct ::stat st {};
    // Opening a folder read-only succeeds on Linux and only the later read fails, so the folder is
    // caught here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return FileError::is_folder;
    }
    out = std::make_unique<PosixReadable>(fd);
    return FileError::none;
  }
  FileError status(const std::string& path, bool follow_links, FileStatus& out) override {
    struct ::stat st {};
    // For a dangling link stat fails with ENOENT, giving not_found, while lstat describes the link
    // itself.
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return last_error();
    out.type = S_ISREG(st.st_mode)   ? FileType::file
               : S_ISDIR(st.st_mode) ? FileType::folder
               : S_ISLNK(st.st_mode) ? FileType::link
                                     : FileType::other;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.volume = static_cast<std::uint64_t>(st.st_dev);
    out.file_id = static_cast<std::uint64_t>(st.st_ino);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
    // becomes 0644.
    out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return FileError::none;
  }
  FileError list_folder(const std::string& path, std::vector<std::string>& names) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return last_error();
    names.clear();
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // Starting from 0 makes a normal end come out as none below.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Taken before closedir, which may change errno. After an error, names holds the entries read
    // so far.
    FileError err = last_error();
    ::closedir(dir);
    return err;
  }
  FileError make_folder(const std::string& path) override {
    return ::mkdir(path.c_str(), 0777) == 0 ? FileError::none : creation_error();
  }
  FileError remove_file(const std::string& path) override { return check(::unlink(path.c_str())); }
  FileError remove_folder(const std::string& path) override {
    int rc = ::rmdir(path.c_str());
    // POSIX lets rmdir report a folder with entries as EEXIST or ENOTEMPTY; through from_errno the
    // first would read as exists.
    if (rc != 0 && errno == EEXIST) return FileError::not_empty;
    return check(rc);
  }
  FileError rename_replace(const std::string& from, const std::string& to) override {
    return check(::rename(from.c_str(), to.c_str()));
  }
  FileError rename_noreplace(const std::string& from, const std::string& to) override {
#ifdef SYS_renameat2
    // Called by number, so no C library wrapper is needed. AT_FDCWD resolves relative paths
    // against the current folder, as the other calls do.
    long rc =
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    return rc == 0 ? FileError::none : last_error();
#else
    (void)from;
    (void)to;
    return FileError::unsupported;
#endif
  }
  FileError link(const std::string& from, const std::string& to) override {
    int rc = ::link(from.c_str(), to.c_str());
    // Some file systems refuse hard links with EPERM.
    if (rc != 0 && errno == EPERM) return FileError::unsupported;
    return check(rc);
  }
  // The source's status is taken before the first read, because reading may move its access time.
  // Until the copy has its own file, each failure returns directly, so the unlink near the end
  // cannot remove a file that was already at the target.
  FileError copy_new(const std::string& from, const std::string& to) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_error();
    struct ::stat st {};
    if (::fstat(in, &st) != 0) {
      int err = errno;
      ::close(in);
      return from_errno(err);
    }
    // Mode 0600 keeps other users out while the content is incomplete; fchmod then sets the
    // source's mode exactly, untouched by the umask.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return from_errno(err);
    }
    int err = copy_content(in, out);
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (err == 0) {
      // Set after the writing, which would otherwise move the modification time to now, and before
      // fsync so that the times are flushed too.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out, times) != 0) err = errno;
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    // close can report a late write error. It counts as a failure of the copy, but does not hide
    // an earlier one.
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    if (err != 0) ::unlink(to.c_str());
    return from_errno(err);
  }
  FileError set_permissions(const std::string& path, std::uint32_t permissions) override {
    return check(::chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)));
  }
  FileError sync_folder(const std::string& path) override {
    // An empty path means the current folder. O_DIRECTORY refuses anything but a folder with
    // ENOTDIR, which becomes not_folder.
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    FileError err = check(::fsync(fd));
    ::close(fd);
    return err;
  }
  FileError real_path(const std::string& path, std::string& out) override {
    // Given a null buffer, realpath allocates the result with malloc, hence the free below. Every
    // step must exist, so a path not yet created answers not_found.
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!real) return last_error();
    out = real;
    std::free(real);
    return FileError::none;
  }
};

}  // namespace

// Created on the first call, which C++ makes thread-safe for a local static, and then shared. The
// object has no fields, so calls share no state through it.
std::shared_ptr<FileSystem> system_file_system() {
  static const std::shared_ptr<FileSystem> instance = std::make_shared<PosixFileSystem>();
  return instance;
}

}  // namespace mirelune
