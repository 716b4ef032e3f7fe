#pragma once
// What the page server answers, whichever socket library carries it: which requests it takes,
// the headers on every answer, how long a connection may stay, and which files it may serve.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirelune {

class FileSystem;

// Every answer carries these: only our own scripts run, nothing is cached or sniffed, and no
// address leaks to another site.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
inline constexpr std::pair<std::string_view, std::string_view> kAnswerHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Requests one connection may carry before it is closed, so no client holds a thread for good.
inline constexpr std::size_t kKeepAliveRequests = 100;
// The longest wait for a client to take part of an answer.
inline constexpr std::chrono::milliseconds kWriteWait{5000};

enum class Route {
  file,           // GET or HEAD of a file below the ui folder
  bridge_script,  // GET or HEAD of /bridge.js
  api,            // POST /api/..., to be admitted by its head before the body is read
  refused,        // answered with `status` at once, the body never read
};
struct RouteChoice {
  Route route;
  int status = 200;
};
// Decided on the request head alone: method, decoded path, and whether this run has a bridge.
RouteChoice route_request(std::string_view method, std::string_view path, bool has_api);

// The text of an error answer without a body of its own.
std::string_view error_text(int status);
// An error answer ends its connection: the rest of a refused request must not be read as the
// next one.
inline bool closes_connection(int status) {
  return status >= 400;
}

// The ui folder as the system names it (links followed, see FileSystem::real_path), to compare
// requests against; as given when it cannot be found, so that every request is not found.
std::string canonical_page_root(FileSystem& fs, const std::string& root);

// The file a decoded request path names below canonical_root, or nothing: refuses "..",
// backslashes, colons (drive letters, alternate streams), NUL, paths not starting with "/", and
// anything whose real path (links followed) lies outside the root. A folder gives its
// index.html.
std::optional<std::string> resolve_request_path(FileSystem& fs, const std::string& canonical_root,
                                                std::string_view decoded_path);

// Content type by extension; application/octet-stream for unknown ones.
std::string_view content_type_for(std::string_view file);

struct PageFile {
  std::string body;
  std::string_view content_type;
};
// The file a GET names, read whole; nothing is the not-found answer.
std::optional<PageFile> read_page_file(FileSystem& fs, const std::string& canonical_root,
                                       std::string_view decoded_path);

}  // namespace mirelune
