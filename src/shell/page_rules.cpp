#include "shell/page_rules.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace mirelune {

namespace fs = std::filesystem;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True when `inner` is `root` itself or lies below it, compared by whole path components
// (so /srv/ui-old is not inside /srv/ui).
bool within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

// A request path is UTF-8 on every system; Windows would read a narrow text in its code page.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

RouteChoice route_request(std::string_view method, std::string_view path, bool has_api) {
  if (method == "GET" || method == "HEAD")
    return {path == "/bridge.js" ? Route::bridge_script : Route::file};
  if (method != "POST") return {Route::refused, 405};
  if (!path.starts_with("/api/") || !has_api) return {Route::refused, 404};
  return {Route::api};
}

std::string_view error_text(int status) {
  return status == 404 ? "Niet gevonden" : "Ongeldig verzoek";
}

std::optional<fs::path> resolve_request_path(const fs::path& canonical_root,
                                             std::string_view decoded_path) {
  if (decoded_path.empty() || decoded_path.front() != '/') return std::nullopt;
  if (decoded_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return std::nullopt;

  fs::path candidate = canonical_root;
  std::size_t pos = 0;
  while (pos <= decoded_path.size()) {
    std::size_t end = decoded_path.find('/', pos);
    if (end == std::string_view::npos) end = decoded_path.size();
    std::string_view part = decoded_path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    candidate /= utf8_path(part);
  }

  std::error_code ec;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !within(canonical_root, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string_view content_type_for(const fs::path& file) {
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
  std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes)
    if (iequals(e, ext)) return type;
  return "application/octet-stream";
}

std::optional<PageFile> read_page_file(const fs::path& canonical_root,
                                       std::string_view decoded_path) {
  auto file = resolve_request_path(canonical_root, decoded_path);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return PageFile{std::move(out).str(), content_type_for(*file)};
}

}  // namespace mirelune
