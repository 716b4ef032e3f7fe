#pragma once
// Path rules of both systems in one place, so the Windows rules can be tested on Linux.
// The program uses the native rules; the parameter exists for tests and for the port.
#include <string>
#include <string_view>

namespace mirelune {

enum class PathRules { windows, posix };

#ifdef _WIN32
inline constexpr PathRules native_path_rules = PathRules::windows;
inline constexpr char native_separator = '\\';
#else
inline constexpr PathRules native_path_rules = PathRules::posix;
inline constexpr char native_separator = '/';
#endif

// Lexical normalisation: separators unified (Windows reads "/" as "\"), repeated separators
// and "." steps removed, ".." steps resolved (above a root they vanish), no trailing separator
// except on a root. An empty path gives ".".
std::string normalize_path(std::string_view path, PathRules rules = native_path_rules);

// The normalised path cut at its last separator; a root (drive root, UNC share, "/") is its
// own parent. "D:\Inbox" → "D:\", "C:\Photos\Inbox\" → "C:\Photos", "/inbox" → "/".
// A relative name without any separator has the empty parent.
std::string parent_folder(std::string_view path, PathRules rules = native_path_rules);

// folder + separator + name; no separator is added when the folder is empty or already ends
// in one (or, on Windows, is a bare drive such as "C:").
std::string join_path(std::string_view folder, std::string_view name,
                      PathRules rules = native_path_rules);

// One plain name of a folder entry on either system: not empty, not "." or "..", without "/",
// "\" or NUL. A name from outside that fails this could lead out of its folder.
bool is_plain_name(std::string_view name);

}  // namespace mirelune
