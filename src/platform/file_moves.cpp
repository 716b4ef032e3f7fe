/*
 * Builds moves, folder creation, comparison and whole-file reads and writes out of single
 * FileSystem steps, and turns a failed step into a FileFailure with the path or paths concerned.
 * move_file tries a rename, then a link with removal of the source, and turns to copy_across only
 * on a cross-volume error. copy_across and replace_file both complete a temporary file in the
 * target's folder first and give it the final name afterwards, so that name does not show a
 * half-written file. The only state kept between calls is the generator behind random_temp_name,
 * guarded by a mutex.
 */
#include "platform/file_moves.hpp"

#include <fmt/format.h>

#include <mutex>
#include <random>

namespace mirelune {
namespace {

FileFailure failure(FileError error, const std::string& path, const std::string& path2 = {}) {
  return FileFailure{error, path, path2};
}

// Gives `tmp` the final name without replacing anything; `tmp` is gone afterwards either way.
FileError publish(FileSystem& fs, const std::string& tmp, const std::string& to) {
  FileError err = fs.rename_noreplace(tmp, to);
  if (err == FileError::unsupported) {
    // A link, too, fails when the target exists, so the fallback still replaces nothing. Once it
    // succeeds, both names lead to the same file and the temporary one can go.
    err = fs.link(tmp, to);
    if (err == FileError::none) fs.remove_file(tmp);
  }
  if (err != FileError::none) fs.remove_file(tmp);
  return err;
}

FileResult copy_across(FileSystem& fs, const std::string& from, const std::string& to,
                       const std::string& temp_name) {
  const std::string dir = path_dirname(to);
  std::string tmp;
  // Starting from exists lets the loop with random names run when no temp_name is given. With one
  // given, the loop runs only if that name is still taken; success or another error skips it.
  FileError err = FileError::exists;
  if (!temp_name.empty()) {
    tmp = join_path(dir, temp_name);
    err = fs.copy_new(from, tmp);
    // A leftover of an earlier attempt under the same name is ours, and only a partial copy.
    if (err == FileError::exists && fs.remove_file(tmp) == FileError::none)
      err = fs.copy_new(from, tmp);
  }
  for (int attempt = 0; attempt < 8 && err == FileError::exists; ++attempt) {
    tmp = join_path(dir, random_temp_name());
    err = fs.copy_new(from, tmp);
  }
  if (err != FileError::none) return std::unexpected(failure(err, from, to));
  err = publish(fs, tmp, to);
  if (err != FileError::none) return std::unexpected(failure(err, from, to));
  // Durability only: the copy is complete and named; a folder that cannot be flushed does not
  // make the move fail.
  fs.sync_folder(dir);
  err = fs.remove_file(from);
  if (err != FileError::none) {
    // The result of this removal is not looked at, so the caller gets the error that kept the
    // source in place.
    fs.remove_file(to);
    return std::unexpected(failure(err, from));
  }
  return {};
}

}  // namespace

FileResult move_file(FileSystem& fs, const std::string& from, const std::string& to,
                     const std::string& temp_name) {
  FileStatus st;
  if (FileError err = fs.status(from, true, st); err != FileError::none)
    return std::unexpected(failure(err, from));
  // Photos only: a folder could be renamed but never copied across volumes.
  if (st.type == FileType::folder) return std::unexpected(failure(FileError::is_folder, from));
  if (st.type != FileType::file) return std::unexpected(failure(FileError::unsupported, from));

  FileError err = fs.rename_noreplace(from, to);
  if (err == FileError::none) return {};
  if (err == FileError::unsupported) {
    err = fs.link(from, to);
    if (err == FileError::none) {
      err = fs.remove_file(from);
      if (err == FileError::none) return {};
      fs.remove_file(to);
      return std::unexpected(failure(err, from));
    }
  }
  // Either the rename or the link tried in its place can report two volumes, so this test comes
  // after both.
  if (err == FileError::cross_volume) return copy_across(fs, from, to, temp_name);
  return std::unexpected(failure(err, from, to));
}

FileResult make_dirs(FileSystem& fs, const std::string& path, std::vector<std::string>* created) {
  if (path.empty()) return std::unexpected(failure(FileError::not_found, path));
  FileStatus st;
  // Any status error, not only a missing folder, leads on to the attempt to create it; make_folder
  // then gives the error that is reported.
  if (fs.status(path, true, st) == FileError::none) {
    if (st.type == FileType::folder) return {};
    return std::unexpected(failure(FileError::not_folder, path));
  }
  std::string parent = path_dirname(path);
  // The recursion ends at a path without a parent or one that is its own parent; without the
  // second test such a path would recurse forever. With only /a present, /a/b/c first makes /a/b
  // and then /a/b/c.
  if (!parent.empty() && parent != path) {
    if (auto made = make_dirs(fs, parent, created); !made) return made;
  }
  FileError err = fs.make_folder(path);
  // Someone else may have made the folder since the first status call. That counts as success, but
  // the folder is not added to `created`, which lists only what this call made.
  if (err == FileError::exists && fs.status(path, true, st) == FileError::none &&
      st.type == FileType::folder)
    return {};
  if (err != FileError::none) return std::unexpected(failure(err, path));
  if (created) created->push_back(path);
  return {};
}

bool path_exists(FileSystem& fs, const std::string& path) {
  // The empty path is nothing here (the seam would read it as the current folder).
  if (path.empty()) return false;
  FileStatus st;
  return fs.status(path, false, st) == FileError::none;
}

bool is_regular_file(FileSystem& fs, const std::string& path) {
  FileStatus st;
  return fs.status(path, true, st) == FileError::none && st.type == FileType::file;
}

FileResult remove_file(FileSystem& fs, const std::string& path) {
  if (FileError err = fs.remove_file(path); err != FileError::none)
    return std::unexpected(failure(err, path));
  return {};
}

std::expected<bool, FileFailure> same_content(FileSystem& fs, const std::string& a,
                                              const std::string& b) {
  FileStatus sa, sb;
  if (FileError err = fs.status(a, true, sa); err != FileError::none)
    return std::unexpected(failure(err, a));
  if (FileError err = fs.status(b, true, sb); err != FileError::none)
    return std::unexpected(failure(err, b));
  // Two folders, or a folder and a file, are an answer of false and not a failure; a path whose
  // status cannot be read is a failure.
  if (sa.type != FileType::file || sb.type != FileType::file) return false;
  // Two names of one file are settled here without reading it.
  if (sa.volume == sb.volume && sa.file_id == sb.file_id) return true;
  if (sa.size != sb.size) return false;
  std::unique_ptr<ReadableFile> ra, rb;
  if (FileError err = fs.open_read(a, ra); err != FileError::none)
    return std::unexpected(failure(err, a));
  if (FileError err = fs.open_read(b, rb); err != FileError::none)
    return std::unexpected(failure(err, b));
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    std::size_t na = 0;
    if (FileError err = ra->read(ba.data(), ba.size(), na); err != FileError::none)
      return std::unexpected(failure(err, a));
    // Fill the same amount from b, which may come in smaller pieces.
    std::size_t nb = 0;
    while (nb < na) {
      std::size_t got = 0;
      if (FileError err = rb->read(bb.data() + nb, na - nb, got); err != FileError::none)
        return std::unexpected(failure(err, b));
      if (got == 0) break;
      nb += got;
    }
    // If b ends early, nb stays below na and the files differ. The sizes matched at the start, but
    // either file may have changed since.
    if (nb != na || ba.compare(0, na, bb, 0, na) != 0) return false;
    // At the end of a the comparison above passes with zero bytes, so b is asked for one more. If
    // it delivers one, b is longer and the answer is false.
    if (na == 0) {
      std::size_t rest = 0;
      if (FileError err = rb->read(bb.data(), 1, rest); err != FileError::none)
        return std::unexpected(failure(err, b));
      return rest == 0;
    }
  }
}

std::expected<std::string, FileFailure> read_whole_file(FileSystem& fs, const std::string& path,
                                                        std::size_t limit) {
  std::unique_ptr<ReadableFile> in;
  if (FileError err = fs.open_read(path, in); err != FileError::none)
    return std::unexpected(failure(err, path));
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t got = 0;
    if (FileError err = in->read(buf, sizeof buf, got); err != FileError::none)
      return std::unexpected(failure(err, path));
    if (got == 0) return data;
    // Testing after the append lets a file of exactly `limit` bytes through: with a limit of 100,
    // 100 bytes pass and 101 are refused. At most one buffer of 64 KiB is held beyond the limit.
    data.append(buf, got);
    // The file may grow while we read it.
    if (data.size() > limit) return std::unexpected(failure(FileError::too_large, path));
  }
}

FileResult replace_file(FileSystem& fs, const std::string& path, std::string_view content) {
  const std::string folder = path_dirname(path);
  std::unique_ptr<WritableFile> out;
  std::string tmp;
  FileError err = FileError::exists;
  for (int attempt = 0; attempt < 16 && err == FileError::exists; ++attempt) {
    // For settings.json this gives ".settings.json.mirelune-<16 hex>.tmp". Such a name does not
    // begin with ".mirelune-", so is_temp_name does not match it.
    tmp = join_path(folder, "." + path_basename(path) + random_temp_name());
    err = fs.open_new(tmp, out);
  }
  if (err != FileError::none) return std::unexpected(failure(err, path));
  // Keep the permissions of the file we replace.
  FileStatus st;
  if (fs.status(path, true, st) == FileError::none && st.type == FileType::file)
    fs.set_permissions(tmp, st.permissions);
  err = out->append(content);
  if (err == FileError::none) err = out->sync();
  // The file is closed even after a failed append or sync, and the earliest error is the one kept.
  // The rename must wait for all three, or incomplete content could take the place of the old
  // file.
  FileError closed = out->close();
  if (err == FileError::none) err = closed;
  if (err == FileError::none) err = fs.rename_replace(tmp, path);
  if (err != FileError::none) {
    fs.remove_file(tmp);
    return std::unexpected(failure(err, path));
  }
  // The rename itself durable; the content is already whole under the name.
  fs.sync_folder(folder);
  return {};
}

std::string random_temp_name() {
  // The generator is shared by all threads and is not thread-safe itself. Its names need only be
  // unlikely to clash, since the callers here try another one when the name exists.
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t value;
  {
    std::lock_guard lock(mutex);
    value = rng();
  }
  // Padding keeps the length fixed: a value of 255 becomes ".mirelune-00000000000000ff.tmp".
  return fmt::format(".mirelune-{:016x}.tmp", value);
}

bool is_temp_name(std::string_view name) {
  // Only the two ends are tested, so a name with something other than 16 hex digits between them
  // matches as well.
  return name.starts_with(".mirelune-") && name.ends_with(".tmp");
}

}  // namespace mirelune
