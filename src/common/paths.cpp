/*
 * Takes paths and names apart as text, under Windows or POSIX rules, without touching the disk.
 * normalize_path splits off a drive or share, resolves the steps after it and joins them again;
 * parent_folder and windows_path_fault build on its result, whereas path_dirname, path_basename
 * and path_inside read the path as written. NameSet stores and looks up names through name_key, so
 * both sides fold letter case the same way.
 */
#include "common/paths.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "common/text.hpp"

namespace mirelune {

namespace {

char sep_of(PathRules rules) {
  return rules == PathRules::windows ? '\\' : '/';
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Windows: the drive ("C:" or "\\server\share") and the rest. The input uses "\" only.
std::pair<std::string, std::string> split_drive(const std::string& p) {
  // Exactly two leading backslashes start a share; three or more are an ordinary root and end at
  // the last return, without a drive.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\' && (p.size() == 2 || p[2] != '\\')) {
    // UNC: \\server\share; the share ends at the next separator.
    std::size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos || server_end == 2) return {"", p};
    std::size_t share_start = server_end + 1;
    while (share_start < p.size() && p[share_start] == '\\') ++share_start;
    if (share_start >= p.size()) return {"", p};
    std::size_t share_end = p.find('\\', share_start);
    if (share_end == std::string::npos) share_end = p.size();
    // Put together from pieces so that repeated separators between server and share shrink to one:
    // "\\srv\\pics\a" gives the drive "\\srv\pics" and the rest "\a".
    std::string drive(p, 0, server_end);
    drive += '\\';
    drive.append(p, share_start, share_end - share_start);
    return {drive, p.substr(share_end)};
  }
  // Only the letter and the colon: for "C:a" the rest has no leading separator, and normalize_path
  // therefore keeps it relative to the current folder of drive C.
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  return {"", p};
}

std::string join_steps(const std::vector<std::string_view>& steps, char sep) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += sep;
    out.append(steps[i]);
  }
  return out;
}

// Resolves the steps of `rest` (separators already unified to `sep`).
std::vector<std::string_view> resolve_steps(std::string_view rest, char sep, bool rooted) {
  // The steps are views into rest, so the caller must keep that text alive until they are joined.
  std::vector<std::string_view> steps;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view step = rest.substr(i, j - i);
    if (step.empty() || step == ".") {
      // dropped
    } else if (step == "..") {
      // A ".." cancels the step before it unless that is itself a kept "..". Relative "a/../../b"
      // becomes "../b"; under a root the surplus ".." vanishes, so "/a/../../b" becomes "/b".
      if (!steps.empty() && steps.back() != "..")
        steps.pop_back();
      else if (!rooted)
        steps.push_back(step);  // a relative path keeps leading ".." steps
    } else {
      steps.push_back(step);
    }
    i = j + 1;
  }
  return steps;
}

}  // namespace

bool is_path_separator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::windows && c == '\\');
}

std::string normalize_path(std::string_view path, PathRules rules) {
  const char sep = sep_of(rules);
  std::string p(path);
  if (rules == PathRules::windows) {
    for (char& c : p)
      if (c == '/') c = '\\';
    auto [drive, rest] = split_drive(p);
    std::size_t k = 0;
    while (k < rest.size() && rest[k] == '\\') ++k;
    // A UNC share is always rooted.
    const bool rooted = k > 0 || drive.size() > 2;
    auto steps = resolve_steps(std::string_view(rest).substr(k), sep, rooted);
    std::string out = drive;
    // A share gets its separator even when nothing follows it: "\\srv\pics" comes out as
    // "\\srv\pics\", the form of a root.
    if (rooted) out += '\\';
    // Dropping "." or ".." steps must not turn a relative step such as "D:" into a drive:
    // "a\..\C:\x" names something inside the current folder, never the root of C:.
    if (out.empty() && !steps.empty() && steps.front().size() >= 2 && is_letter(steps.front()[0]) &&
        steps.front()[1] == ':')
      out = ".\\";
    out.append(join_steps(steps, sep));
    // An empty path leaves nothing here, and so do steps that cancel out, as in "a\.."; both mean
    // the current folder.
    if (out.empty()) return ".";
    return out;
  }
  std::size_t k = 0;
  while (k < p.size() && p[k] == '/') ++k;
  // POSIX leaves the meaning of exactly two leading slashes to the system, so keep them.
  std::string root = k == 0 ? "" : (k == 2 ? "//" : "/");
  auto steps = resolve_steps(std::string_view(p).substr(k), sep, !root.empty());
  std::string out = root;
  out.append(join_steps(steps, sep));
  if (out.empty()) return ".";
  return out;
}

std::string parent_folder(std::string_view path, PathRules rules) {
  std::string n = normalize_path(path, rules);
  std::string drive;
  std::string rest = n;
  if (rules == PathRules::windows) std::tie(drive, rest) = split_drive(n);
  std::size_t cut = rest.find_last_of(sep_of(rules));
  if (cut == std::string::npos) {
    // No separator: a bare drive ("C:") stays itself, a relative name has no folder part.
    return drive;
  }
  // Includes the separator at the cut. Without it "D:\Inbox" would give "D:", the current folder
  // of the drive, instead of its root "D:\".
  std::string head = rest.substr(0, cut + 1);
  // Trailing separators go, unless the head is the root itself.
  std::size_t last = head.find_last_not_of(sep_of(rules));
  if (last != std::string::npos) head.erase(last + 1);
  drive.append(head);
  return drive;
}

std::string join_path(std::string_view folder, std::string_view name, PathRules rules) {
  std::string out(folder);
  if (out.empty()) return std::string(name);
  bool ends_sep = is_path_separator(out.back(), rules);
  // A separator after "C:" would change its meaning from the current folder of that drive to its
  // root.
  bool bare_drive =
      rules == PathRules::windows && out.size() == 2 && is_letter(out[0]) && out[1] == ':';
  if (!ends_sep && !bare_drive) out += sep_of(rules);
  out.append(name);
  return out;
}

std::string path_dirname(std::string_view path, PathRules rules) {
  auto sep = [rules](char c) { return is_path_separator(c, rules); };
  std::size_t end = path.size();
  while (end > 0 && sep(path[end - 1])) --end;
  if (end == 0) return std::string(path.substr(0, 1));  // a root, or nothing
  const bool drive =
      rules == PathRules::windows && end == 2 && is_letter(path[0]) && path[1] == ':';
  // "C:\" is a root and stays itself; "C:" without a separator has no folder part.
  if (drive) return end < path.size() ? std::string(path.substr(0, 3)) : std::string();
  std::size_t cut = end;
  while (cut > 0 && !sep(path[cut - 1])) --cut;
  if (cut == 0) return {};  // a name without a folder
  // Steps back over a whole run of separators, so "/a//b" gives "/a"; when the run reaches the
  // start, as in "/b", the folder is the root.
  std::size_t keep = cut - 1;
  while (keep > 0 && sep(path[keep - 1])) --keep;
  if (keep == 0) return std::string(path.substr(0, 1));
  // "C:" alone would be the current folder of drive C, not its root.
  if (rules == PathRules::windows && keep == 2 && is_letter(path[0]) && path[1] == ':')
    return std::string(path.substr(0, 3));
  return std::string(path.substr(0, keep));
}

std::string path_basename(std::string_view path, PathRules rules) {
  std::size_t end = path.size();
  while (end > 0 && is_path_separator(path[end - 1], rules)) --end;
  std::size_t start = end;
  while (start > 0 && !is_path_separator(path[start - 1], rules)) --start;
  return std::string(path.substr(start, end - start));
}

bool path_inside(std::string_view path, std::string_view folder, PathRules rules) {
  // The separator test keeps "/inbox2/a.jpg" out of "/inbox", and the size test makes sure there
  // is a character to look at. The folder must come without a separator at its end, because the
  // one looked for follows its text.
  return path.size() > folder.size() && path.starts_with(folder) &&
         is_path_separator(path[folder.size()], rules);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the third character is a NUL, at which a view made from the bare
  // literal would end.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

bool is_ascii(std::string_view text) {
  // Unsigned, because where char is signed the bytes from 0x80 up are negative and would pass as
  // ASCII.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Windows reads a name as a device when its part before the first dot, without trailing
// spaces, is one of these.
bool is_device_stem(std::string_view stem) {
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (iequals_ascii(stem, device)) return true;
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!iequals_ascii(head, "COM") && !iequals_ascii(head, "LPT")) return false;
  // What follows COM or LPT must be one digit from 1 to 9 or one superscript, two bytes in UTF-8;
  // "COM0" and "COM10" are therefore ordinary names.
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find gives npos and substr takes the whole name. "con .txt" is cut to "con "
  // here and loses its space below.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return is_device_stem(stem);
}

NameFault portable_name_fault(std::string_view name) {
  // Also turns away the empty name, for which name.back() further down would be undefined.
  if (!is_plain_name(name)) return NameFault::not_plain;
  // Must come before the loop: U8_NEXT gives a negative value for broken UTF-8, which would be
  // taken for a control character.
  if (!is_valid_utf8(name)) return NameFault::not_text;
  std::size_t utf16_units = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int64_t>(name.size());
  for (std::int64_t i = 0; i < len;) {
    UChar32 c;
    // Moves i past the whole character, which is why the loop has no step of its own.
    U8_NEXT(s, i, len, c);
    if (c < 0x20) return NameFault::control_char;
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
      return NameFault::forbidden_char;
    // Characters from U+10000 up take two UTF-16 units, so 128 of them make 256 and are too long.
    utf16_units += c >= 0x10000 ? 2 : 1;
  }
  if (name.back() == '.' || name.back() == ' ') return NameFault::trailing_dot_or_space;
  if (is_reserved_device_name(name)) return NameFault::reserved_device;
  if (utf16_units > 255) return NameFault::too_long;
  return NameFault::none;
}

NameFault windows_path_fault(std::string_view path) {
  if (!is_valid_utf8(path)) return NameFault::not_text;
  // Normalised first, so that "/" separates steps too and a step cancelled by a later ".." is not
  // judged.
  const std::string n = normalize_path(path, PathRules::windows);
  // The drive is left out, as the colon of "C:" would count as a forbidden character.
  const std::string rest = split_drive(n).second;
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    const std::string_view step = std::string_view(rest).substr(i, j - i);
    if (!step.empty() && step != "." && step != "..") {
      if (NameFault fault = portable_name_fault(step); fault != NameFault::none) return fault;
    }
    i = j + 1;
  }
  return NameFault::none;
}

std::string name_key(std::string_view name) {
  if (is_ascii(name)) return to_lower_ascii(name);
  // Returned unchanged, so such a name matches only the same bytes.
  if (!is_valid_utf8(name)) return std::string(name);
  return to_lower_unicode(name);
}

NameSet::NameSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) insert(n);
}

void NameSet::insert(std::string_view name) {
  m_keys.insert(name_key(name));
}

bool NameSet::contains(std::string_view name) const {
  return m_keys.contains(name_key(name));
}

}  // namespace mirelune
