// The FileSystem seam on Windows (Win32, wide calls). The one place where Windows error codes
// become FileError. Paths arrive as UTF-8 with "/" or "\" between their steps.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "platform/file_system.hpp"
#include "platform/win_path.hpp"
#include "platform/win_text.hpp"

// Not in MinGW's headers.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace mirelune {
namespace {

// No code here becomes is_folder: Windows often answers "access denied" for a folder, so the
// methods below look at the attributes to find that case.
FileError from_code(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return FileError::none;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::exists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return FileError::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return FileError::no_permission;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
      return FileError::disk_full;
    case ERROR_WRITE_PROTECT:
      return FileError::read_only;
    case ERROR_DIRECTORY:
      return FileError::not_folder;
    case ERROR_DIR_NOT_EMPTY:
      return FileError::not_empty;
    case ERROR_NOT_SAME_DEVICE:
      return FileError::cross_volume;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return FileError::unsupported;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return FileError::name_too_long;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileError::busy;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return FileError::io;
    default:
      return FileError::other;
  }
}

// The code belongs to the calling thread and later system calls may overwrite it, so this must run
// before any other call, attribute queries included.
FileError last_error() {
  return from_code(GetLastError());
}

FileError check(BOOL ok) {
  return ok ? FileError::none : last_error();
}

// Faults without a case of their own become invalid_name.
FileError from_name_fault(NameFault fault) {
  switch (fault) {
    case NameFault::none:
      return FileError::none;
    case NameFault::reserved_device:
      return FileError::reserved_name;
    case NameFault::too_long:
      return FileError::name_too_long;
    default:
      return FileError::invalid_name;
  }
}

// True for "C:\a" and "\\server\share". "C:a" and "\a" are false because they depend on the
// current drive or folder; win_path has Windows complete them.
bool is_absolute(const std::wstring& w) {
  return (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') || w.starts_with(L"\\\\");
}

// Attributes, or INVALID_FILE_ATTRIBUTES.
DWORD attributes(const std::wstring& path) {
  return GetFileAttributesW(path.c_str());
}

// A path that does not exist, or whose attributes cannot be read, counts as not a folder.
bool is_folder(const std::wstring& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Where the steps after the drive or share begin in a path of win_path ("\\?\C:\" or
// "\\?\UNC\server\share\").
std::size_t root_length(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    // The prefix is 8 characters long, so the search starts at the server name. In
    // "\\?\UNC\srv\pub\x" the server ends at 11 and the share at 15, and the answer is 16, the
    // place of "x".
    std::size_t share = path.find(L'\\', 8);
    if (share == std::wstring::npos) return path.size();
    std::size_t end = path.find(L'\\', share + 1);
    return end == std::wstring::npos ? path.size() : end + 1;
  }
  // In "\\?\C:\a" the colon stands at 5 and the steps begin at 7. A path of neither form answers
  // 0.
  return path.size() >= 7 && path[5] == L':' ? 7 : 0;
}

// Windows says "not found" where a step of the path is a file; POSIX says "not a folder", and
// callers tell the two apart (a file standing where a folder should be).
FileError refine_not_found(FileError err, const std::wstring& path) {
  if (err != FileError::not_found) return err;
  // Walks up from the last separator to the nearest ancestor that exists. If "a" is a file in
  // "\\?\C:\a\b\c", then "\\?\C:\a\b" has no attributes, "\\?\C:\a" has them without the folder
  // bit, and the answer is not_folder. The walk stops before the drive or share itself, leaving
  // not_found as it was.
  const std::size_t root = root_length(path);
  std::size_t cut = path.find_last_of(L'\\');
  while (cut != std::wstring::npos && cut > 0 && cut >= root) {
    const std::wstring head = path.substr(0, cut);
    const DWORD a = attributes(head);
    if (a != INVALID_FILE_ATTRIBUTES) {
      return (a & FILE_ATTRIBUTE_DIRECTORY) ? FileError::not_found : FileError::not_folder;
    }
    cut = head.find_last_of(L'\\');
  }
  return err;
}

// The error code is read as an argument, before refine_not_found queries attributes and may
// overwrite it.
FileError path_error(const std::wstring& path) {
  return refine_not_found(last_error(), path);
}

std::int64_t to_unix_ns(const FILETIME& ft) {
  // 100 ns steps since 1601-01-01.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // The constant is the number of steps from 1601 to 1970, so that tick count gives 0. One second
  // later there are 10000000 more steps, which gives 1000000000 ns. Earlier times come out
  // negative.
  return (ticks - 116444736000000000LL) * 100;
}

// Sole owner of a Windows handle; copying is forbidden because two owners would close it twice.
// Empty is INVALID_HANDLE_VALUE, which is what CreateFileW answers on failure, so its result can
// be wrapped first and tested with valid() afterwards.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }
  bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
  BOOL reset() {
    BOOL ok = TRUE;
    if (valid()) ok = CloseHandle(m_h);
    // Marked empty even when closing failed, so the destructor does not try again. An empty Handle
    // answers TRUE.
    m_h = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE m_h;
};

// Other programs may read, rename and delete a file while we hold it, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileError write_all(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count. Without the cap a size of 5 GiB would be cut to 1 GiB by the
    // cast; with it the loop writes pieces of at most 1 GiB.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data, piece, &written, nullptr)) return last_error();
    data += written;
    size -= written;
  }
  return FileError::none;
}

// Needs no destructor of its own, since m_h closes the file. After close() the handle is empty,
// and append, sync and a further close answer other.
class WinWritable final : public WritableFile {
 public:
  explicit WinWritable(HANDLE h) : m_h(h) {}
  FileError append(std::string_view data) override {
    if (!m_h.valid()) return FileError::other;
    return write_all(m_h.get(), data.data(), data.size());
  }
  FileError sync() override {
    if (!m_h.valid()) return FileError::other;
    return check(FlushFileBuffers(m_h.get()));
  }
  FileError close() override {
    if (!m_h.valid()) return FileError::other;
    // reset() only assigns a field after CloseHandle, so check still finds the error code of the
    // close.
    return check(m_h.reset());
  }

 private:
  Handle m_h;
};

class WinReadable final : public ReadableFile {
 public:
  explicit WinReadable(HANDLE h) : m_h(h) {}
  FileError read(char* buffer, std::size_t capacity, std::size_t& got) override {
    DWORD n = 0;
    // The count is 32 bits wide here too. A capped read just returns fewer bytes, which the
    // interface allows; success with 0 bytes is the end of the file.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
    if (!ReadFile(m_h.get(), buffer, want, &n, nullptr)) {
      got = 0;
      return last_error();
    }
    got = n;
    return FileError::none;
  }

 private:
  Handle m_h;
};

FileError copy_content(HANDLE in, HANDLE out) {
  // 1 MiB on the heap, too large a buffer for the stack. Its size fits a DWORD, so the cast below
  // loses nothing.
  std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) return last_error();
    if (n == 0) return FileError::none;
    if (FileError err = write_all(out, buf.data(), n); err != FileError::none) return err;
  }
}

// Declares var and leaves the enclosing method with the error when the path cannot be converted.
// It expands to two statements, so it cannot be the body of an if without braces. err_ lives only
// inside its if, which lets a method use the macro twice.
#define MIRELUNE_WIN_PATH(var, utf8) \
  std::wstring var;                  \
  if (FileError err_ = win_path(utf8, var); err_ != FileError::none) return err_

// Has no fields. Each method first turns its UTF-8 paths into the prefixed form of win_path, which
// root_length and refine_not_found rely on.
class WinFileSystem final : public FileSystem {
 public:
  FileError open_new(const std::string& path, std::unique_ptr<WritableFile>& out) override {
    MIRELUNE_WIN_PATH(w, path);
    // CREATE_NEW checks and creates in one step, failing when the file already exists.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path_error(w);
    out = std::make_unique<WinWritable>(h);
    return FileError::none;
  }
  FileError open_append(const std::string& path, std::unique_ptr<WritableFile>& out) override {
    MIRELUNE_WIN_PATH(w, path);
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW refuses a folder with "access denied", which
    // would read as a missing permission; hence the check beforehand.
    if (is_folder(w)) return FileError::is_folder;
    // Append access without general write access makes Windows put every write at the end of the
    // file, wherever that is by then. OPEN_EXISTING fails for a missing file instead of creating
    // it.
    HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path_error(w);
    out = std::make_unique<WinWritable>(h);
    return FileError::none;
  }
  FileError open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) override {
    MIRELUNE_WIN_PATH(w, path);
    if (is_folder(w)) return FileError::is_folder;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path_error(w);
    out = std::make_unique<WinReadable>(h);
    return FileError::none;
  }
  FileError status(const std::string& path, bool follow_links, FileStatus& out) override {
    MIRELUNE_WIN_PATH(w, path);
    // Access 0 asks for the attributes only, so a file another program holds open still answers.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Backup semantics is what lets CreateFileW open a folder at all. The reparse flag opens a
    // link itself, so a dangling one answers too; without the flag the target is opened.
    Handle h(CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return path_error(w);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
    const DWORD a = info.dwFileAttributes;
    // The link test comes first because a link to a folder carries both the reparse and the folder
    // bit. With follow_links the reparse bit is ignored and the type comes from the remaining
    // attributes.
    out.type = (!follow_links && (a & FILE_ATTRIBUTE_REPARSE_POINT)) ? FileType::link
               : (a & FILE_ATTRIBUTE_DIRECTORY)                      ? FileType::folder
               : (a & FILE_ATTRIBUTE_DEVICE)                         ? FileType::other
                                                                     : FileType::file;
    // The size comes in two 32-bit halves: high 1 and low 0 is 4294967296. The high half is
    // widened before the shift, which would otherwise lose it.
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modified_ns = to_unix_ns(info.ftLastWriteTime);
    out.volume = info.dwVolumeSerialNumber;
    // Hard links to one file share this index, and together with the volume's serial number it
    // shows that two paths are the same file.
    out.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The one permission Windows keeps in the attributes.
    out.permissions = a & FILE_ATTRIBUTE_READONLY;
    return FileError::none;
  }
  FileError list_folder(const std::string& path, std::vector<std::string>& names) override {
    MIRELUNE_WIN_PATH(w, path);
    const DWORD a = attributes(w);
    if (a == INVALID_FILE_ATTRIBUTES) return path_error(w);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return FileError::not_folder;
    std::wstring pattern = w;
    // A drive root such as "\\?\C:\" already ends in a separator, and the prefix stops Windows
    // from tidying up a double one. "\\?\C:\photos" becomes "\\?\C:\photos\*".
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    // The basic level leaves out the short 8.3 names, which are not used here, and large fetch
    // asks for more entries per query.
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    names.clear();
    if (find == INVALID_HANDLE_VALUE) {
      // An empty drive root has not even "." to report.
      return GetLastError() == ERROR_FILE_NOT_FOUND ? FileError::none : last_error();
    }
    // FindFirstFileExW has already filled in the first entry, so the body runs before the first
    // FindNextFileW.
    do {
      std::wstring_view n = data.cFileName;
      if (n != L"." && n != L"..") names.push_back(from_wide_exact(n));
    } while (FindNextFileW(find, &data));
    // FindNextFileW fails both at the end and on an error, and only the code tells which. It is
    // read before FindClose can change it. After an error, names keeps what was found so far.
    const DWORD end = GetLastError();
    FindClose(find);
    return end == ERROR_NO_MORE_FILES ? FileError::none : from_code(end);
  }
  FileError make_folder(const std::string& path) override {
    MIRELUNE_WIN_PATH(w, path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return FileError::none;
    return path_error(w);
  }
  FileError remove_file(const std::string& path) override {
    MIRELUNE_WIN_PATH(w, path);
    if (DeleteFileW(w.c_str())) return FileError::none;
    const FileError err = path_error(w);
    // Windows refuses to delete a read-only file, POSIX does not (the folder decides): without
    // this a read-only photo moved to another drive would stay in both places.
    const DWORD a = attributes(w);
    // The second attempt is made only for a read-only file that was denied. The folder bit is part
    // of the mask so that a read-only folder does not lose its attribute here.
    if (err == FileError::no_permission && a != INVALID_FILE_ATTRIBUTES &&
        (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY &&
        SetFileAttributesW(w.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
      if (DeleteFileW(w.c_str())) return FileError::none;
      // The error is kept before the attributes are put back, since that call may overwrite the
      // code. A file that could not be deleted thus ends up read-only again.
      const FileError again = path_error(w);
      SetFileAttributesW(w.c_str(), a);
      return again;
    }
    // Windows refuses a folder with "access denied".
    if (err == FileError::no_permission && is_folder(w)) return FileError::is_folder;
    return err;
  }
  FileError remove_folder(const std::string& path) override {
    MIRELUNE_WIN_PATH(w, path);
    if (RemoveDirectoryW(w.c_str())) return FileError::none;
    const FileError err = path_error(w);
    // A failure that from_code has no name for, at a path that is not a folder, is reported as
    // not_folder.
    if (err == FileError::other && !is_folder(w)) return FileError::not_folder;
    return err;
  }
  FileError rename_replace(const std::string& from, const std::string& to) override {
    // Write-through: the rename is on the disk before the call returns.
    MIRELUNE_WIN_PATH(f, from);
    MIRELUNE_WIN_PATH(t, to);
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return FileError::none;
    const FileError err = path_error(f);
    // Windows denies replacing a folder with a file, so a folder at the target is named as the
    // reason instead of a missing permission.
    if (err == FileError::no_permission && is_folder(t)) return FileError::is_folder;
    return err;
  }
  FileError rename_noreplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the call refuses any existing target atomically, and
    // without MOVEFILE_COPY_ALLOWED it never turns into a copy across volumes.
    MIRELUNE_WIN_PATH(f, from);
    MIRELUNE_WIN_PATH(t, to);
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return FileError::none;
    // Kept first, because the attribute query on the target may overwrite it. "Access denied"
    // while something stands at the target is taken as exists, so callers see a taken name and not
    // a missing permission.
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && attributes(t) != INVALID_FILE_ATTRIBUTES)
      return FileError::exists;
    return refine_not_found(from_code(code), f);
  }
  FileError link(const std::string& from, const std::string& to) override {
    MIRELUNE_WIN_PATH(f, from);
    MIRELUNE_WIN_PATH(t, to);
    // The new name comes first in this call, the existing file second.
    if (CreateHardLinkW(t.c_str(), f.c_str(), nullptr)) return FileError::none;
    const DWORD code = GetLastError();
    // FAT and exFAT know no hard links.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED)
      return FileError::unsupported;
    return refine_not_found(from_code(code), f);
  }
  FileError copy_new(const std::string& from, const std::string& to) override {
    MIRELUNE_WIN_PATH(f, from);
    MIRELUNE_WIN_PATH(t, to);
    Handle in(CreateFileW(f.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return is_folder(f) ? FileError::is_folder : path_error(f);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.get(), &info)) return last_error();
    // Share mode 0 keeps other programs from opening the half-written copy. Returning when this
    // fails also means the cleanup below only deals with a file created here.
    Handle out(CreateFileW(t.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!out.valid()) return path_error(t);
    FileError err = copy_content(in.get(), out.get());
    // The times follow the writing, which would change the modification time, and precede the
    // flush so that they reach the disk with the content.
    if (err == FileError::none)
      err = check(SetFileTime(out.get(), &info.ftCreationTime, &info.ftLastAccessTime,
                              &info.ftLastWriteTime));
    if (err == FileError::none) err = check(FlushFileBuffers(out.get()));
    // Closed before the cleanup on purpose: with share mode 0, DeleteFileW would be refused while
    // this handle is open. A failed close counts as an error unless there was one already.
    if (!out.reset() && err == FileError::none) err = last_error();
    // The attributes last: a read-only file could not have been written.
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // Only these attributes are carried over: a source that is read-only and compressed gives a
    // copy marked read-only. When none is left, FILE_ATTRIBUTE_NORMAL is set, the value Windows
    // uses for "no others".
    const DWORD kept = info.dwFileAttributes & kKept;
    if (err == FileError::none)
      err = check(SetFileAttributesW(t.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL));
    if (err != FileError::none) {
      // Clears a read-only mark that would make DeleteFileW refuse.
      SetFileAttributesW(t.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(t.c_str());
    }
    return err;
  }
  FileError set_permissions(const std::string& path, std::uint32_t permissions) override {
    MIRELUNE_WIN_PATH(w, path);
    const DWORD a = attributes(w);
    if (a == INVALID_FILE_ATTRIBUTES) return path_error(w);
    // Takes only the read-only bit from permissions and leaves the other attributes alone: 0x21
    // (archive and read-only) with permissions 0 becomes 0x20. This matches status(), which
    // reports just that bit.
    const DWORD wanted =
        (a & ~DWORD(FILE_ATTRIBUTE_READONLY)) | (permissions & FILE_ATTRIBUTE_READONLY);
    if (wanted == a) return FileError::none;
    return check(SetFileAttributesW(w.c_str(), wanted));
  }
  FileError sync_folder(const std::string& path) override {
    // NTFS journals a folder's entries itself and offers no flush of a folder to a normal user;
    // renames here are write-through and files are flushed with their names. What is left to
    // check is that the folder is there.
    MIRELUNE_WIN_PATH(w, path.empty() ? std::string(".") : path);
    const DWORD a = attributes(w);
    if (a == INVALID_FILE_ATTRIBUTES) return path_error(w);
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? FileError::none : FileError::not_folder;
  }
  FileError real_path(const std::string& path, std::string& out) override {
    MIRELUNE_WIN_PATH(w, path.empty() ? std::string(".") : path);
    // Access 0 is enough to ask for a name, and backup semantics admits folders. The reparse flag
    // is left out so that links are followed to what they point at.
    Handle h(CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return path_error(w);
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
      // When the name fits, the answer is its length without the final null; otherwise it is the
      // size needed, null included. A name of 300 characters first answers 301 for the 260 of
      // MAX_PATH, then 300 in the grown buffer, which passes the test below and is cut to 300.
      const DWORD n = GetFinalPathNameByHandleW(h.get(), name.data(), DWORD(name.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return last_error();
      if (n < name.size()) {
        name.resize(n);
        break;
      }
      name.resize(n);
    }
    // The system answers with the long-path prefix, which the rest of the program never writes.
    if (name.starts_with(L"\\\\?\\UNC\\"))
      name = L"\\" + name.substr(7);
    else if (name.starts_with(L"\\\\?\\"))
      name = name.substr(4);
    // By now "\\?\UNC\srv\pub\a" has become "\\srv\pub\a", and "\\?\C:\a" has become "C:\a".
    out = from_wide(name);
    return FileError::none;
  }
};

#undef MIRELUNE_WIN_PATH

}  // namespace

// Gives an absolute path with the "\\?\" prefix, which lifts the MAX_PATH limit but also switches
// off Windows' own handling of "/", "." and "..". That is why the path is normalised and completed
// before the prefix goes on. A path that already has the prefix is only checked for valid UTF-8.
// On failure out is left unchanged.
FileError win_path(const std::string& path, std::wstring& out) {
  if (path.starts_with("\\\\?\\")) {
    if (!is_valid_utf8(path)) return FileError::invalid_name;
    out = to_wide(path);
    return FileError::none;
  }
  // Checked here because a prefixed path skips the usual Win32 treatment of names, such as
  // reserved devices.
  if (FileError err = from_name_fault(windows_path_fault(path)); err != FileError::none) return err;
  std::wstring w = to_wide(normalize_path(path, PathRules::windows));
  if (!is_absolute(w)) {
    // With no buffer the call answers the size needed including the final null, and the second
    // call the length without it: need 20 goes with got 19. If got is not below need, the path no
    // longer fits, as when the current folder changed between the calls.
    const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return last_error();
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return last_error();
    full.resize(got);
    w = std::move(full);
  }
  // A share loses its two leading backslashes to the longer prefix: "\\srv\pub" becomes
  // "\\?\UNC\srv\pub", while "C:\a" becomes "\\?\C:\a".
  out = w.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + w.substr(2) : L"\\\\?\\" + w;
  return FileError::none;
}

// One object for the whole program, built on the first call; the initialisation of a local static
// is thread-safe in C++.
std::shared_ptr<FileSystem> system_file_system() {
  static const std::shared_ptr<FileSystem> instance = std::make_shared<WinFileSystem>();
  return instance;
}

}  // namespace mirelune
