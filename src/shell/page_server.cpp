#include "shell/page_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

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

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

std::string BridgeHttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

std::optional<fs::path> resolve_request_path(const fs::path& canonical_root,
                                             std::string_view decoded_path) {
  if (decoded_path.empty() || decoded_path.front() != '/') return std::nullopt;
  if (decoded_path.find('\\') != std::string_view::npos ||
      decoded_path.find('\0') != std::string_view::npos)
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
    candidate /= fs::path(std::string(part));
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

struct PageServer::Impl {
  PageServerOptions options;
  fs::path root;
  httplib::Server server;
  std::atomic<bool> done{false};
  std::jthread thread;
};

PageServer::PageServer(std::unique_ptr<Impl> impl, int port)
    : m_impl(std::move(impl)), m_port(port) {}

PageServer::~PageServer() {
  // stop() only works once listening has begun; wait for that (or for the thread to give up).
  while (!m_impl->done.load()) {
    if (m_impl->server.is_running()) {
      m_impl->server.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(
    PageServerOptions options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = fs::weakly_canonical(fs::absolute(options.root, ec), ec);
  impl->options = std::move(options);
  Impl* self = impl.get();
  auto& server = impl->server;

  const int workers = std::max(1, self->options.workers);
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  if (workers == 1) {
    // With one worker an idle keep-alive connection would hold up every other request.
    server.set_keep_alive_max_count(1);
  } else {
    server.set_keep_alive_timeout(2);
  }
  server.set_read_timeout(2, 0);
  server.set_payload_max_length(64u << 20);
  server.set_default_headers({
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(res.status == 404 ? "Niet gevonden" : "Ongeldig verzoek",
                    "text/plain; charset=utf-8");
  });

  server.Get("/bridge.js", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->options.bridge_script, "text/javascript; charset=utf-8");
  });
  server.Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    auto file = resolve_request_path(self->root, req.path);
    std::optional<std::string> data;
    if (file) data = read_file(*file);
    if (!data) {
      res.status = 404;
      return;
    }
    res.set_content(std::move(*data), std::string(content_type_for(*file)));
  });
  server.Post("/api/.*", [self](const httplib::Request& req, httplib::Response& res) {
    if (!self->options.api) {
      res.status = 404;
      return;
    }
    BridgeHttpRequest request;
    request.path = req.path;
    request.body = req.body;
    request.local_port = req.local_port;
    request.headers.assign(req.headers.begin(), req.headers.end());
    BridgeHttpAnswer answer = self->options.api(request);
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("Kan de paginaserver niet starten op 127.0.0.1");
  impl->thread = std::jthread([self] {
    self->server.listen_after_bind();
    self->done = true;
  });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
