#pragma once
// Moves, folder creation, comparisons and whole-file writes built on the FileSystem seam. The
// algorithms live here once for every platform; a test wraps the seam to fail any single step.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

// A failed step: what went wrong and the path (or the two paths) it concerned.
struct FileFailure {
  FileError error = FileError::other;
  std::string path;
  std::string path2;
};
using FileResult = std::expected<void, FileFailure>;

// Moves one file from `from` to `to` and never replaces anything: when anything (a file, a
// folder, a dangling link) exists at `to`, the move fails and nothing changes. Within a volume a
// no-replace rename (or link + removal where the flag is refused); across volumes a copy into a
// hidden temporary file in the target's folder (`temp_name` there when given, so a crash's
// leftover can be recognised, else a random `.mirelune-….tmp`) that is published under the
// final name without replacing; only then is the source removed. When the source cannot be
// removed the copy is removed again and the move fails: the file never stays in two places.
FileResult move_file(FileSystem& fs, const std::string& from, const std::string& to,
                     const std::string& temp_name = {});

// mkdir -p; an existing folder is fine, an existing non-folder fails with not_folder. The folders
// it made, outermost first, are appended to `created` when given.
FileResult make_dirs(FileSystem& fs, const std::string& path,
                     std::vector<std::string>* created = nullptr);

// True when anything exists at path (a dangling link counts); never for the empty path.
bool path_exists(FileSystem& fs, const std::string& path);
// A regular file (links followed).
bool is_regular_file(FileSystem& fs, const std::string& path);

FileResult remove_file(FileSystem& fs, const std::string& path);

// True when both are regular files with the same bytes (or are one file).
std::expected<bool, FileFailure> same_content(FileSystem& fs, const std::string& a,
                                              const std::string& b);

// The whole file, refused (FileError::too_large) above `limit` bytes.
std::expected<std::string, FileFailure> read_whole_file(FileSystem& fs, const std::string& path,
                                                        std::size_t limit);

// Writes a temporary file beside `path`, syncs it, renames it over `path` (keeping the replaced
// file's permissions) and syncs the folder. The folder must exist. On failure `path` is as it
// was and the temporary file is gone.
FileResult replace_file(FileSystem& fs, const std::string& path, std::string_view content);

// ".mirelune-<16 hex>.tmp": the hidden name of a copy in progress.
std::string random_temp_name();
bool is_temp_name(std::string_view name);

}  // namespace mirelune
