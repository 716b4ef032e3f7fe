#pragma once
// The page server: the ui folder's files over HTTP on the loopback address only.
// In browser mode it also carries the bridge (POST /api/...). What it answers is in
// page_rules.hpp; the socket library that carries it differs by platform.
#include <chrono>
#include <cstddef>
#include <expected>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_rules.hpp"

namespace mirelune {

struct BridgeHttpRequest {
  std::string path;  // decoded, without the query
  std::string body;
  int local_port = 0;  // the port the request arrived on
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (case ignored), "" when absent.
  std::string header(std::string_view name) const;
};

struct BridgeHttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct PageServerOptions {
  std::string root;                   // the ui folder
  std::shared_ptr<FileSystem> files;  // where it is read; never null
  // Requests served at the same time; threads are made as requests need them. A connection
  // takes one only once its whole head is in (until then it waits on the accepting thread),
  // so a client that dawdles over its head or idles between requests holds none.
  int max_connections = 128;
  // Connections waiting for their head or idling between requests; beyond it the one that
  // has waited longest is closed.
  std::size_t max_waiting = 512;
  // The whole request line and headers must arrive within this time, however the bytes trickle
  // in; a body within body_deadline after its head. A kept-alive connection may idle this long.
  std::chrono::milliseconds head_deadline{3000};
  std::chrono::milliseconds body_deadline{20000};
  std::chrono::milliseconds keep_alive_idle{2000};
  // Larger bodies are refused (413) before they are read.
  std::size_t max_body = 8u << 20;
  // Served as /bridge.js. Empty in window mode, where the injected script is the bridge, so the
  // same page loads in both modes.
  std::string bridge_script;
  // POST /api/...; absent in window mode (then those paths are not found).
  std::function<BridgeHttpAnswer(const BridgeHttpRequest&)> api;
  // Sees the head of every POST /api/... before its body is read (body empty); an answer
  // refuses the request there and then, and the body is never read.
  std::function<std::optional<BridgeHttpAnswer>(const BridgeHttpRequest&)> api_admit;
};

class PageServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts serving on a background thread.
  static std::expected<std::unique_ptr<PageServer>, std::string> start(PageServerOptions options);
  ~PageServer();  // stops serving and joins the thread
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return m_port; }

 private:
  struct Impl;
  explicit PageServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> m_impl;
  int m_port;
};

}  // namespace mirelune
