// The page server on Winsock, built as the Linux one: one thread (the door) accepts and holds
// every connection until its whole request head is in, under HeadGate's rules; only then does
// a worker take it, read its body within the body deadline and answer, and a kept-alive
// connection goes back to the door. Boost.Beast's parser reads the requests; what is answered
// is page_rules.hpp's and request_rules.hpp's, as on Linux.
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
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/connection_threads.hpp"
#include "shell/head_gate.hpp"
#include "shell/page_server.hpp"
#include "shell/request_rules.hpp"

namespace mirelune {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

using Clock = std::chrono::steady_clock;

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

// A connection whose request head is in (with any bytes beyond it), or one kept alive after
// its answer, on its way between the door and a worker.
struct Connection {
  SOCKET sock = INVALID_SOCKET;
  std::string bytes;
  std::size_t served = 0;  // requests answered on it so far
};

void close_connection(SOCKET sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

// A worker's reads and writes on a connection's non-blocking socket, each giving up at a
// deadline.
class SocketIo {
 public:
  explicit SocketIo(SOCKET sock) : m_sock(sock) {}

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

// The accepting thread, the Windows twin of the Linux door: holds every connection until its
// request head is in (the HeadGate's rules), then hands it to a worker; kept-alive connections
// come back here to idle.
class Door {
 public:
  Door(SOCKET listener, HeadGate::Limits limits, std::function<void(Connection)> dispatch)
      : m_listener(listener), m_gate(limits), m_dispatch(std::move(dispatch)) {}
  ~Door() { stop(); }

  bool start() {
    // Wake-ups are datagrams the door sends itself: WSAPoll waits on sockets only.
    m_wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (m_wake == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long non_blocking = 1;
    if (::bind(m_wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(m_wake, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(m_wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ioctlsocket(m_wake, FIONBIO, &non_blocking) != 0 ||
        ioctlsocket(m_listener, FIONBIO, &non_blocking) != 0)
      return false;
    m_thread = std::thread([this] { run(); });
    return true;
  }

  // A connection back after its answer; closed when the door has already shut.
  void give_back(Connection c) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_stopped) {
        m_returned.push_back(std::move(c));
        c.sock = INVALID_SOCKET;
      }
    }
    if (c.sock != INVALID_SOCKET) {
      close_connection(c.sock);
      return;
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopped) return;
      m_stopped = true;
    }
    wake();
    if (m_thread.joinable()) m_thread.join();
    for (const Connection& c : m_returned) close_connection(c.sock);
    m_returned.clear();
    if (m_wake != INVALID_SOCKET) ::closesocket(m_wake);
    m_wake = INVALID_SOCKET;
  }

 private:
  void wake() {
    const char byte = 1;
    ::send(m_wake, &byte, 1, 0);  // a full queue already holds a wake-up
  }

  bool stopped() {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

  void run() {
    std::vector<WSAPOLLFD> fds;
    std::vector<HeadGate::Id> waiting;
    while (!stopped()) {
      take_returned();
      waiting = m_gate.ids();
      fds.assign({{m_wake, POLLRDNORM, 0}, {m_listener, POLLRDNORM, 0}});
      for (HeadGate::Id id : waiting) fds.push_back({static_cast<SOCKET>(id), POLLRDNORM, 0});
      int timeout = -1;
      if (auto next = m_gate.next_deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - HeadGate::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout) < 0) break;
      if (fds[0].revents) {
        char drain[64];
        while (::recv(m_wake, drain, sizeof drain, 0) > 0) {
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) read_from(waiting[i - 2]);
      for (HeadGate::Id id : m_gate.expired(HeadGate::Clock::now()))
        close_connection(static_cast<SOCKET>(id));
      if (fds[1].revents) accept_all();
    }
    for (HeadGate::Id id : m_gate.ids()) close_connection(static_cast<SOCKET>(id));
  }

  void take_returned() {
    std::vector<Connection> back;
    {
      std::lock_guard lock(m_mutex);
      back.swap(m_returned);
    }
    for (Connection& c : back) {
      m_served[c.sock] = c.served;
      settle(c.sock, m_gate.returned(static_cast<HeadGate::Id>(c.sock), std::move(c.bytes),
                                     HeadGate::Clock::now()));
    }
  }

  void read_from(HeadGate::Id id) {
    const auto sock = static_cast<SOCKET>(id);
    char buf[4096];
    const int n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
    if (n <= 0) {
      m_gate.drop(id);
      m_served.erase(sock);
      close_connection(sock);
      return;
    }
    settle(sock, m_gate.received(id, std::string_view(buf, static_cast<std::size_t>(n)),
                                 HeadGate::Clock::now()));
  }

  void settle(SOCKET sock, HeadGate::Verdict verdict) {
    const auto id = static_cast<HeadGate::Id>(sock);
    if (verdict == HeadGate::Verdict::ready) {
      const std::size_t served = m_served[sock];
      m_served.erase(sock);
      m_dispatch(Connection{sock, m_gate.take(id), served});
    } else if (verdict == HeadGate::Verdict::refuse) {
      m_gate.drop(id);
      m_served.erase(sock);
      close_connection(sock);
    }
  }

  void accept_all() {
    // A bounded round, so that the waiting connections get their turn in a burst.
    for (int round = 0; round < 64; ++round) {
      const SOCKET sock = ::accept(m_listener, nullptr, nullptr);
      if (sock == INVALID_SOCKET) {
        // Out of sockets: the connection that has waited longest makes way.
        const int error = WSAGetLastError();
        if (error == WSAEMFILE || error == WSAENOBUFS) {
          if (auto oldest = m_gate.make_way()) {
            m_served.erase(static_cast<SOCKET>(*oldest));
            close_connection(static_cast<SOCKET>(*oldest));
            continue;
          }
        }
        return;
      }
      u_long non_blocking = 1;
      ioctlsocket(sock, FIONBIO, &non_blocking);
      m_served[sock] = 0;
      if (auto evicted = m_gate.admit(static_cast<HeadGate::Id>(sock), HeadGate::Clock::now())) {
        m_served.erase(static_cast<SOCKET>(*evicted));
        close_connection(static_cast<SOCKET>(*evicted));
      }
    }
  }

  SOCKET m_listener;
  HeadGate m_gate;
  std::function<void(Connection)> m_dispatch;
  std::map<SOCKET, std::size_t> m_served;  // for the connections it holds
  SOCKET m_wake = INVALID_SOCKET;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Connection> m_returned;  // guarded by m_mutex
  bool m_stopped = false;              // guarded by m_mutex
};

}  // namespace

struct PageServer::Impl {
  // One request on a connection whose head is in; false when the connection is to end.
  bool serve(Connection& c);
  void answer(SocketIo& io, const BridgeHttpAnswer& a, unsigned version, bool head_only,
              bool keep_alive);

  PageServerOptions options;
  fs::path root;
  SOCKET listener = INVALID_SOCKET;
  // Stopped in this order: the door hands out no more work, then the workers end, closing
  // what they would have handed back.
  std::unique_ptr<ConnectionThreads> workers;
  std::unique_ptr<Door> door;
};

void PageServer::Impl::answer(SocketIo& io, const BridgeHttpAnswer& a, unsigned version,
                              bool head_only, bool keep_alive) {
  if (!io.send_all(serialize(a, version, head_only, keep_alive))) return;
  if (!keep_alive) io.finish(Clock::now() + options.head_deadline);
}

bool PageServer::Impl::serve(Connection& conn) {
  SocketIo c(conn.sock);
  std::string& pending = conn.bytes;
  const bool last = ++conn.served >= kKeepAliveRequests;
  // A body kept in pieces: nothing is set aside for the length a head announces before the
  // head is admitted. Its size is judged below, after the bridge has seen the head.
  http::request_parser<http::dynamic_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(pending.size()));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // no limit yet: see below
  {
    // The door has the whole head; a parser that still wants more reads a malformed one.
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    if (!parser.is_header_done()) {
      answer(c, error_answer(400), 11, false, false);
      return false;
    }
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

  if (auto refusal = refuse_head(request)) {
    answer(c, *refusal, version, false, false);
    return false;
  }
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
  if (m_impl->door) m_impl->door->stop();
  if (m_impl->workers) m_impl->workers->shutdown();
  m_impl->door.reset();
  if (m_impl->listener != INVALID_SOCKET) ::closesocket(m_impl->listener);
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(
    PageServerOptions options) {
  const std::string failure = "Kan de paginaserver niet starten op 127.0.0.1";
  if (!winsock_ready()) return std::unexpected(failure);
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = fs::weakly_canonical(fs::absolute(options.root, ec), ec);
  impl->options = std::move(options);
  Impl* self = impl.get();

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
  impl->listener = sock;
  const int port = ntohs(addr.sin_port);

  impl->workers = std::make_unique<ConnectionThreads>(
      static_cast<std::size_t>(std::max(1, self->options.max_connections)));
  HeadGate::Limits gate;
  gate.max_waiting = self->options.max_waiting;
  gate.head_deadline = self->options.head_deadline;
  gate.keep_alive_idle = self->options.keep_alive_idle;
  impl->door = std::make_unique<Door>(sock, gate, [self](Connection c) {
    const SOCKET sock = c.sock;
    const bool posted = self->workers->enqueue([self, c = std::move(c)]() mutable {
      if (self->serve(c))
        self->door->give_back(std::move(c));
      else
        close_connection(c.sock);
    });
    if (!posted) close_connection(sock);
  });
  if (!impl->door->start()) return std::unexpected(failure);
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
