/*
 * Decides how a page request is answered: its route, the file its path names and that file's
 * content type. read_page_file ties the last two together: resolve_request_path builds a path step
 * by step below the root, then has the file system resolve it and checks that the result still
 * lies inside. That check compares text, so the root should come from canonical_page_root. A path
 * that fails any step gives nothing, without saying why.
 */
#include "shell/page_rules.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

namespace {

// True when `inner` is `root` itself or lies below it, compared by whole path components
// (so /srv/ui-old is not inside /srv/ui). Both are real paths: normalised, without a trailing
// separator except on a root such as "/" or "C:\".
bool within(const std::string& root, const std::string& inner) {
  if (inner == root) return true;
  if (!inner.starts_with(root)) return false;
  // Equality is ruled out above, so inner is longer than root and the index is in range. With root
  // "/srv/ui", position 7 is "/" in "/srv/ui/a.js" but "-" in "/srv/ui-old". A root such as "/"
  // already ends in the separator, so its own last character decides. root must not be empty.
  return is_path_separator(root.back()) || is_path_separator(inner[root.size()]);
}

bool is_kind(FileSystem& fs, const std::string& path, FileType kind) {
  FileStatus st;
  return fs.status(path, true, st) == FileError::none && st.type == kind;
}

// The ui folder's pages are small; anything near this is no page of ours.
constexpr std::size_t kMaxPageFileBytes = std::size_t{64} << 20;

}  // namespace

RouteChoice route_request(std::string_view method, std::string_view path, bool has_api) {
  if (method == "GET" || method == "HEAD")
    return {path == "/bridge.js" ? Route::bridge_script : Route::file};
  // The method is judged before the path, so a PUT gets 405 whatever it asks for.
  if (method != "POST") return {Route::refused, 405};
  if (!path.starts_with("/api/") || !has_api) return {Route::refused, 404};
  return {Route::api};
}

std::string_view error_text(int status) {
  return status == 404 ? "Niet gevonden" : "Ongeldig verzoek";
}

std::string canonical_page_root(FileSystem& fs, const std::string& root) {
  std::string real;
  // When the root cannot be resolved it is kept as given.
  return fs.real_path(root, real) == FileError::none ? real : root;
}

std::optional<std::string> resolve_request_path(FileSystem& fs, const std::string& canonical_root,
                                                std::string_view decoded_path) {
  if (decoded_path.empty() || decoded_path.front() != '/') return std::nullopt;
  // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
  // Backslash and colon can act as separator and drive mark on Windows.
  if (decoded_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return std::nullopt;
  if (canonical_root.empty()) return std::nullopt;

  std::string candidate = canonical_root;
  std::size_t pos = 0;
  // For "/a//b.js" the parts are "", "a", "" and "b.js"; the empty ones are skipped, leaving
  // a/b.js below the root. After the last part pos is size + 1, which ends the loop.
  while (pos <= decoded_path.size()) {
    std::size_t end = decoded_path.find('/', pos);
    if (end == std::string_view::npos) end = decoded_path.size();
    std::string_view part = decoded_path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the step up would stay inside the root.
    if (part == "..") return std::nullopt;
    candidate = join_path(candidate, part);
  }

  if (is_kind(fs, candidate, FileType::folder)) candidate = join_path(candidate, "index.html");
  std::string real;
  // The joined path may pass through a symbolic link, so containment is checked on the resolved
  // path, and that path is the one returned.
  if (fs.real_path(candidate, real) != FileError::none || !within(canonical_root, real))
    return std::nullopt;
  if (!is_kind(fs, real, FileType::file)) return std::nullopt;
  return real;
}

std::string_view content_type_for(std::string_view file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The last dot of the last step; a name that only starts with one has no extension.
  const std::size_t name_start = file.find_last_of(std::string_view("/\\", 2)) + 1;
  const std::size_t dot = file.rfind('.');
  // Without a separator npos + 1 wraps to 0, the start of the name. In "/ui/.png" dot and name
  // start are both 4, and in "/ui.d/readme" the dot at 3 lies before the name at 6, so neither has
  // an extension.
  const std::string_view ext =
      dot == std::string_view::npos || dot <= name_start ? std::string_view() : file.substr(dot);
  for (const auto& [e, type] : kTypes)
    if (iequals_ascii(e, ext)) return type;
  return "application/octet-stream";
}

std::optional<PageFile> read_page_file(FileSystem& fs, const std::string& canonical_root,
                                       std::string_view decoded_path) {
  auto file = resolve_request_path(fs, canonical_root, decoded_path);
  if (!file) return std::nullopt;
  auto body = read_whole_file(fs, *file, kMaxPageFileBytes);
  if (!body) return std::nullopt;
  // The type follows the resolved file, not the request: "/" leads to index.html and so gets the
  // HTML type.
  return PageFile{std::move(*body), content_type_for(*file)};
}

}  // namespace mirelune
