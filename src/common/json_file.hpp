#pragma once
// The program's JSON files (settings, undo journal, processed-names register) share one form and
// one tolerant reader. Writes replace the file atomically, so a crash or a full disk leaves the
// previous file whole.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

// Files above this size are not read: no file the program writes comes near it.
inline constexpr std::size_t MAX_JSON_FILE_BYTES = std::size_t{32} * 1024 * 1024;

// Why a file could not be read, in Dutch, for the few callers that show it.
struct JsonReadError {
  enum class Kind { missing, unreadable, too_large, not_utf8, not_json } kind;
  std::string message;
};

// Reads and parses the file. A byte-order mark counts as not JSON; invalid UTF-8 anywhere
// fails. Never throws.
std::expected<json, JsonReadError> read_json_file(FileSystem& fs, const std::string& path);

// The parsed value, or nothing on any fault.
std::optional<json> load_json_file(FileSystem& fs, const std::string& path);
// The top-level object / array, or an empty one on any fault (including a wrong top-level type).
json load_json_object(FileSystem& fs, const std::string& path);
json load_json_array(FileSystem& fs, const std::string& path);

// The one written form: UTF-8, non-ASCII written raw, two-space indent, every member and element
// on its own line, "[]"/"{}" for empty containers, ": " between key and value, no line break at
// the end. Invalid UTF-8 inside texts becomes U+FFFD. `newline` is the line ending.
std::string format_json(const json& value, std::string_view newline = "\n");

// Creates the folder with its parents, writes a temporary file beside the target, flushes it to
// disk and renames it over the target. True when the target now holds the new content; the
// program's callers ignore the result (saving never reports), tests look at it.
bool save_json_file(FileSystem& fs, const std::string& path, const json& value);

}  // namespace mirelune
