#pragma once
// Path and name rules of both systems in one place, so the Windows rules can be tested on Linux.
// The program uses the native path rules; the parameter exists for tests and for the port. The
// name rules are the same everywhere: a name the program makes must also fit a FAT, exFAT or NTFS
// disk, whichever system it runs on.
#include <initializer_list>
#include <set>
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

// "/", and under the Windows rules "\" as well.
bool is_path_separator(char c, PathRules rules = native_path_rules);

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

// The path cut at its last separator, lexically: nothing is normalised, so the folder of a path
// the program made reads as it was written ("/a/b.jpg" gives "/a", "b.jpg" gives ""). A root
// stays itself: "/" and, under the Windows rules, a drive root "C:\" (also for "C:\x").
// parent_folder is for folders the user named, which it normalises first.
std::string path_dirname(std::string_view path, PathRules rules = native_path_rules);

// The last step of a path, without separators after it: "/a/b.jpg" and "/a/b.jpg/" give "b.jpg",
// "/" gives "", a drive root its drive ("C:"). Unlike parent_folder it does not normalise.
std::string path_basename(std::string_view path, PathRules rules = native_path_rules);

// True when `path` lies somewhere below `folder` (the same text, then a separator): a lexical
// test, for paths the program made itself.
bool path_inside(std::string_view path, std::string_view folder,
                 PathRules rules = native_path_rules);

// One plain name of a folder entry on either system: not empty, not "." or "..", without "/",
// "\" or NUL. A name from outside that fails this could lead out of its folder.
bool is_plain_name(std::string_view name);

// Why a name cannot be a file or folder name on every disk: the rules of Windows, which are the
// strictest of the systems the program meets.
enum class NameFault {
  none,
  not_plain,              // fails is_plain_name
  not_text,               // not UTF-8 (on Windows: an unpaired surrogate)
  forbidden_char,         // < > : " | ? *
  control_char,           // U+0001 to U+001F
  trailing_dot_or_space,  // Windows would drop them and reach another name
  reserved_device,        // see is_reserved_device_name
  too_long,               // more than 255 UTF-16 units
};
NameFault portable_name_fault(std::string_view name);

// The first fault of the steps of a path as Windows reads it, after its drive or share: where
// Windows would drop a trailing dot, open a device for "NUL" or read "a:b" as a stream, the path
// names something else than it says. "." and ".." steps are fine.
NameFault windows_path_fault(std::string_view path);

// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (and COM or LPT with a superscript 1, 2 or 3),
// CONIN$ and CONOUT$, in any letter case, alone or before an extension ("nul.jpg",
// "Aux.tar.gz", "con .txt"): names that open a device on Windows instead of a file.
bool is_reserved_device_name(std::string_view name);

// The form under which a disk that ignores letter case keeps a name: "Zee.jpg" and "zee.jpg",
// or "Natuur" and "natuur", have the same key. Full lower-casing, as the classifier compares
// categories; bytes that are not UTF-8 are their own key.
std::string name_key(std::string_view name);

// Names compared by their key.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names);
  void insert(std::string_view name);
  bool contains(std::string_view name) const;
  bool empty() const { return m_keys.empty(); }

 private:
  std::set<std::string, std::less<>> m_keys;
};

}  // namespace mirelune
