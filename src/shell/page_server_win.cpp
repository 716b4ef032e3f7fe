// The page server on Winsock. Each connection is a non-blocking socket whose every wait has a
// deadline: the whole request head must arrive within the head deadline however the bytes
// trickle in, a body within the body deadline. Boost.Beast's parser reads the requests; what
// is answered is page_rules.hpp's, as on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "shell/connection_threads.hpp"
#include "shell/page_server.hpp"

namespace mirelune {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// The request line and all headers together; beyond this the request is refused.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// Started once for the process and never stopped: a server may still be ending at exit.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

int millis_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// "%41" and the like decoded; a '%' without two hex digits stays as it is.
std::string decode_path(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// One accepted connection's socket: reads and writes that give up at a deadline.
class Connection {
 public:
  explicit Connection(SOCKET sock) : m_sock(sock) {}

  // Appends what arrives to `into`; false when the client closed, failed or missed the deadline.
  bool read_some(std::string& into, Clock::time_point deadline) {
    char buf[16 * 1024];
    for (;;) {
      const int n = ::recv(m_sock, buf, sizeof buf, 0);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
      if (!wait(POLLRDNORM, deadline)) return false;
    }
  }
  bool wait_readable(Clock::time_point deadline) { return wait(POLLRDNORM, deadline); }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int n = ::send(m_sock, bytes.data(), chunk, 0);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
      if (!wait(POLLWRNORM, Clock::now() + kWriteWait)) return false;
    }
    return true;
  }

  // After an answer that ends the connection: the client may still be sending the request the
  // answer refused. Closing on unread bytes would reset the connection and could destroy the
  // answer on its way, so the rest is read and dropped first, for a bounded time.
  void finish(Clock::time_point deadline) {
    ::shutdown(m_sock, SD_SEND);
    std::string dropped;
    while (read_some(dropped, deadline)) dropped.clear();
  }

  int local_port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

 private:
  bool wait(short events, Clock::time_point deadline) {
    WSAPOLLFD p{m_sock, events, 0};
    for (;;) {
      const int left = millis_until(deadline);
      if (left == 0) return false;
      const int r = ::WSAPoll(&p, 1, left);
      if (r > 0) return true;  // ready, or ended: the next call says which
      if (r < 0) return false;
    }
  }

  SOCKET m_sock;
};

std::string serialize(const BridgeHttpAnswer& answer, unsigned version, bool head_only,
                      bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  for (const auto& [name, value] : kAnswerHeaders)
    res.set(boost::beast::string_view(name.data(), name.size()),
            boost::beast::string_view(value.data(), value.size()));
  res.set(http::field::content_type, answer.content_type);
  res.body() = answer.body;
  res.prepare_payload();
  res.keep_alive(keep_alive);
  // A HEAD answer names the length of the body it leaves out.
  if (head_only) res.body().clear();
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

BridgeHttpAnswer error_answer(int status) {
  return {status, "text/plain; charset=utf-8", std::string(error_text(status))};
}

}  // namespace

struct PageServer::Impl {
  explicit Impl(PageServerOptions o)
      : options(std::move(o)),
        threads(static_cast<std::size_t>(std::max(1, options.max_connections))) {}

  void accept_loop();
  void serve(SOCKET sock);
  // One request on the connection; false when the connection is to end.
  bool serve_one(Connection& c, std::string& pending, bool last);
  void answer(Connection& c, const BridgeHttpAnswer& a, unsigned version, bool head_only,
              bool keep_alive);

  PageServerOptions options;
  fs::path root;
  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  std::thread acceptor;
  std::mutex live_mutex;
  std::set<SOCKET> live;      // connections being served, so that stopping can end their waits
  bool stopping = false;      // with live_mutex
  ConnectionThreads threads;  // last: joined first, while the rest still stands
};

void PageServer::Impl::accept_loop() {
  for (;;) {
    SOCKET sock = ::accept(listener, nullptr, nullptr);
    bool stopped;
    {
      std::lock_guard lock(live_mutex);
      stopped = stopping;
      if (!stopped && sock != INVALID_SOCKET) live.insert(sock);
    }
    if (stopped) {
      if (sock != INVALID_SOCKET) ::closesocket(sock);
      return;
    }
    if (sock == INVALID_SOCKET) continue;  // a connection that ended before it was taken
    u_long non_blocking = 1;
    ioctlsocket(sock, FIONBIO, &non_blocking);
    threads.enqueue([this, sock] { serve(sock); });
  }
}

void PageServer::Impl::serve(SOCKET sock) {
  bool stopped;
  {
    std::lock_guard lock(live_mutex);
    stopped = stopping;
  }
  if (!stopped) {
    Connection c(sock);
    std::string pending;  // received but not yet parsed: the start of a next request
    for (std::size_t n = 0; n < kKeepAliveRequests; ++n) {
      // A fresh connection gets the head deadline at once; a kept-alive one may idle first.
      if (n > 0 && pending.empty() && !c.wait_readable(Clock::now() + options.keep_alive_idle))
        break;
      if (!serve_one(c, pending, n + 1 == kKeepAliveRequests)) break;
    }
  }
  std::lock_guard lock(live_mutex);
  live.erase(sock);
  ::closesocket(sock);
}

void PageServer::Impl::answer(Connection& c, const BridgeHttpAnswer& a, unsigned version,
                              bool head_only, bool keep_alive) {
  if (!c.send_all(serialize(a, version, head_only, keep_alive))) return;
  if (!keep_alive) c.finish(Clock::now() + options.head_deadline);
}

bool PageServer::Impl::serve_one(Connection& c, std::string& pending, bool last) {
  const auto head_deadline = Clock::now() + options.head_deadline;
  // A body kept in pieces: nothing is set aside for the length a head announces before the
  // head is admitted. Its size is judged below, after the bridge has seen the head.
  http::request_parser<http::dynamic_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // no limit yet: see below
  for (;;) {
    if (!pending.empty()) {
      error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        answer(c, error_answer(400), 11, false, false);
        return false;
      }
    }
    // Closed, failed or too slow: no answer is owed.
    if (!c.read_some(pending, head_deadline)) return false;
  }

  const auto& req = parser.get();
  const unsigned version = req.version();
  const std::string method(req.method_string());
  const bool head_only = method == "HEAD";
  BridgeHttpRequest request;
  const std::string_view target(req.target().data(), req.target().size());
  request.path = decode_path(target.substr(0, target.find('?')));
  request.local_port = c.local_port();
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  const RouteChoice choice = route_request(method, request.path, bool(options.api));
  if (choice.route == Route::refused) {
    answer(c, error_answer(choice.status), version, false, false);
    return false;
  }
  if (choice.route == Route::api && options.api_admit) {
    if (auto refusal = options.api_admit(request)) {
      answer(c, *refusal, version, false, false);
      return false;
    }
  }

  // The body, read only now that the head is admitted, and never beyond the limit.
  if (parser.content_length() && *parser.content_length() > options.max_body) {
    answer(c, error_answer(413), version, false, false);
    return false;
  }
  parser.body_limit(options.max_body);
  if (!parser.is_done()) {
    if (boost::beast::iequals(req[http::field::expect], "100-continue") &&
        !c.send_all("HTTP/1.1 100 Continue\r\n\r\n"))
      return false;
    const auto body_deadline = Clock::now() + options.body_deadline;
    for (;;) {
      std::size_t used = 0;
      if (!pending.empty()) {
        error_code ec;
        used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (parser.is_done()) break;
        if (ec == http::error::body_limit) {
          answer(c, error_answer(413), version, false, false);
          return false;
        }
        if (ec && ec != http::error::need_more) {
          answer(c, error_answer(400), version, false, false);
          return false;
        }
      }
      if (used > 0 && !pending.empty()) continue;
      if (!c.read_some(pending, body_deadline)) return false;
    }
  }
  const bool keep_alive = req.keep_alive() && !last;

  BridgeHttpAnswer a;
  switch (choice.route) {
    case Route::bridge_script:
      a = {200, "text/javascript; charset=utf-8", options.bridge_script};
      break;
    case Route::file:
      if (auto file = read_page_file(root, request.path))
        a = {200, std::string(file->content_type), std::move(file->body)};
      else
        a = error_answer(404);
      break;
    case Route::api:
      request.body = boost::beast::buffers_to_string(parser.get().body().data());
      a = options.api(request);
      break;
    case Route::refused:
      break;  // answered above
  }
  const bool keep = keep_alive && !closes_connection(a.status);
  answer(c, a, version, head_only, keep);
  return keep;
}

PageServer::PageServer(std::unique_ptr<Impl> impl, int port)
    : m_impl(std::move(impl)), m_port(port) {}

PageServer::~PageServer() {
  Impl& s = *m_impl;
  {
    // Connections waiting for bytes wake at once instead of at their deadlines.
    std::lock_guard lock(s.live_mutex);
    s.stopping = true;
    for (SOCKET sock : s.live) ::shutdown(sock, SD_BOTH);
  }
  // The acceptor waits in accept(); a connection of our own wakes it to see that it must stop.
  // (Waiting on the listener's FD_ACCEPT event instead loses connections under wine.)
  SOCKET wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool woken = wake != INVALID_SOCKET &&
                     ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!woken) ::closesocket(s.listener);  // ends the wait too, if less gently
  if (s.acceptor.joinable()) s.acceptor.join();
  if (wake != INVALID_SOCKET) ::closesocket(wake);
  s.threads.shutdown();
  if (woken) ::closesocket(s.listener);
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(
    PageServerOptions options) {
  const std::string failure = "Kan de paginaserver niet starten op 127.0.0.1";
  if (!winsock_ready()) return std::unexpected(failure);
  auto impl = std::make_unique<Impl>(std::move(options));
  std::error_code ec;
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = fs::weakly_canonical(fs::absolute(impl->options.root, ec), ec);

  // Not inherited by programs started later (the browser, Explorer), which would keep the
  // port open; exclusive, so no other program can bind the same address beside it.
  SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return std::unexpected(failure);
  BOOL exclusive = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock, SOMAXCONN) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(sock);
    return std::unexpected(failure);
  }
  const int port = ntohs(addr.sin_port);
  impl->listener = sock;
  impl->port = port;
  Impl* self = impl.get();
  self->acceptor = std::thread([self] { self->accept_loop(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
