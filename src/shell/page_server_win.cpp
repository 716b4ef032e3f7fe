// The page server on Winsock, built as the Linux one: the door (door.hpp, here on WSAPoll)
// holds every connection until its whole request head is in; only then does a worker take it,
// read its body within the body deadline and answer, and a kept-alive connection goes back to
// the door. Boost.Beast's parser reads the requests; what is answered is page_rules.hpp's and
// request_rules.hpp's, as on Linux.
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
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/connection_threads.hpp"
#include "shell/door.hpp"
#include "shell/head_gate.hpp"
#include "shell/page_server.hpp"
#include "shell/request_rules.hpp"

namespace mirelune {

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

using Connection = HeldConnection<SOCKET>;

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

// The door's sockets on Windows: WSAPoll waits, and since it waits on sockets only, the door
// wakes itself with a datagram to a loopback socket of its own.
struct WinNet {
  using Socket = SOCKET;
  static constexpr Socket kInvalid = INVALID_SOCKET;

  class Waker {
   public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
      if (m_sock != INVALID_SOCKET) ::closesocket(m_sock);
    }
    bool open() {
      m_sock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      if (m_sock == INVALID_SOCKET) return false;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int len = sizeof addr;
      return ::bind(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
             ::connect(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             set_non_blocking(m_sock);
    }
    SOCKET socket() const { return m_sock; }
    void wake() {
      const char byte = 1;
      ::send(m_sock, &byte, 1, 0);  // a full queue already holds a wake-up
    }
    void drain() {
      char drain[64];
      while (::recv(m_sock, drain, sizeof drain, 0) > 0) {
      }
    }

   private:
    SOCKET m_sock = INVALID_SOCKET;
  };

  static bool set_non_blocking(SOCKET sock) {
    u_long non_blocking = 1;
    return ioctlsocket(sock, FIONBIO, &non_blocking) == 0;
  }
  static void close(SOCKET sock) { close_connection(sock); }
  static bool wait(const std::vector<SOCKET>& sockets, std::vector<bool>& ready, int timeout) {
    std::vector<WSAPOLLFD> fds;
    for (SOCKET sock : sockets) fds.push_back({sock, POLLRDNORM, 0});
    ready.assign(sockets.size(), false);
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout) < 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return true;
  }
  static long receive(SOCKET sock, char* into, std::size_t size) {
    return ::recv(sock, into, static_cast<int>(size), 0);
  }
  static bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
  static SOCKET accept(SOCKET listener, bool& out_of_sockets) {
    const SOCKET sock = ::accept(listener, nullptr, nullptr);
    const int error = sock == INVALID_SOCKET ? WSAGetLastError() : 0;
    out_of_sockets = error == WSAEMFILE || error == WSAENOBUFS;
    if (sock != INVALID_SOCKET) {
      set_non_blocking(sock);
      // An answer goes out in one send; Nagle's wait would hold back its last small segment
      // until the page's delayed acknowledgement, which Windows sends after up to 200 ms.
      const BOOL no_delay = TRUE;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
    }
    return sock;
  }
};
using WindowsDoor = Door<WinNet>;

using RequestParser = http::request_parser<http::dynamic_body>;

// How reading a request's body ended.
enum class BodyRead { done, lost, too_large, malformed };

// The head the rules read: path, port and fields.
BridgeHttpRequest head_of(const RequestParser& parser, const SocketIo& io) {
  const auto& req = parser.get();
  BridgeHttpRequest request;
  const std::string_view target(req.target().data(), req.target().size());
  request.path = decode_path(target.substr(0, target.find('?')));
  request.local_port = io.local_port();
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

}  // namespace

struct PageServer::Impl {
  // One request on a connection whose head is in; false when the connection is to end.
  bool serve(Connection& c);
  // The refusal of a head, before its body is read; nothing when it is admitted.
  std::optional<BridgeHttpAnswer> refuse(const BridgeHttpRequest& request,
                                         const RouteChoice& choice) const;
  // The rest of the body after what `pending` holds, within the body deadline and the limit.
  BodyRead read_body(SocketIo& io, RequestParser& parser, std::string& pending) const;
  BridgeHttpAnswer answer_for(Route route, BridgeHttpRequest& request,
                              const RequestParser& parser) const;
  void answer(SocketIo& io, const BridgeHttpAnswer& a, unsigned version, bool head_only,
              bool keep_alive);

  PageServerOptions options;
  std::string root;  // as the system names it
  SOCKET listener = INVALID_SOCKET;
  // Stopped in this order: the door hands out no more work, then the workers end, closing
  // what they would have handed back.
  std::unique_ptr<ConnectionThreads> workers;
  std::unique_ptr<WindowsDoor> door;
};

void PageServer::Impl::answer(SocketIo& io, const BridgeHttpAnswer& a, unsigned version,
                              bool head_only, bool keep_alive) {
  if (!io.send_all(serialize(a, version, head_only, keep_alive))) return;
  if (!keep_alive) io.finish(Clock::now() + options.head_deadline);
}

std::optional<BridgeHttpAnswer> PageServer::Impl::refuse(const BridgeHttpRequest& request,
                                                         const RouteChoice& choice) const {
  if (auto refusal = refuse_head(request)) return refusal;
  if (choice.route == Route::refused) return error_answer(choice.status);
  if (choice.route == Route::api && options.api_admit) return options.api_admit(request);
  return std::nullopt;
}

BodyRead PageServer::Impl::read_body(SocketIo& io, RequestParser& parser,
                                     std::string& pending) const {
  if (parser.content_length() && *parser.content_length() > options.max_body)
    return BodyRead::too_large;
  parser.body_limit(options.max_body);
  if (parser.is_done()) return BodyRead::done;
  if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue") &&
      !io.send_all("HTTP/1.1 100 Continue\r\n\r\n"))
    return BodyRead::lost;
  const auto deadline = Clock::now() + options.body_deadline;
  for (;;) {
    std::size_t used = 0;
    if (!pending.empty()) {
      error_code ec;
      used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (parser.is_done()) return BodyRead::done;
      if (ec == http::error::body_limit) return BodyRead::too_large;
      if (ec && ec != http::error::need_more) return BodyRead::malformed;
    }
    if (used > 0 && !pending.empty()) continue;
    if (!io.read_some(pending, deadline)) return BodyRead::lost;
  }
}

BridgeHttpAnswer PageServer::Impl::answer_for(Route route, BridgeHttpRequest& request,
                                              const RequestParser& parser) const {
  switch (route) {
    case Route::bridge_script:
      return {200, "text/javascript; charset=utf-8", options.bridge_script};
    case Route::file:
      if (auto file = read_page_file(*options.files, root, request.path))
        return {200, std::string(file->content_type), std::move(file->body)};
      return error_answer(404);
    case Route::api:
      request.body = boost::beast::buffers_to_string(parser.get().body().data());
      return options.api(request);
    case Route::refused:
      break;  // answered before the body
  }
  return error_answer(404);
}

bool PageServer::Impl::serve(Connection& conn) {
  SocketIo c(conn.sock);
  std::string& pending = conn.bytes;
  const bool last = ++conn.served >= kKeepAliveRequests;
  // A body kept in pieces: nothing is set aside for the length a head announces before the
  // head is admitted. Its size is judged in read_body, after the bridge has seen the head.
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(pending.size()));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // no limit yet: see above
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
  const unsigned version = parser.get().version();
  const std::string method(parser.get().method_string());
  BridgeHttpRequest request = head_of(parser, c);
  const RouteChoice choice = route_request(method, request.path, bool(options.api));
  if (auto refusal = refuse(request, choice)) {
    answer(c, *refusal, version, false, false);
    return false;
  }
  // The body, read only now that the head is admitted, and never beyond the limit.
  switch (read_body(c, parser, pending)) {
    case BodyRead::done:
      break;
    case BodyRead::lost:
      return false;
    case BodyRead::too_large:
      answer(c, error_answer(413), version, false, false);
      return false;
    case BodyRead::malformed:
      answer(c, error_answer(400), version, false, false);
      return false;
  }
  const BridgeHttpAnswer a = answer_for(choice.route, request, parser);
  const bool keep = parser.get().keep_alive() && !last && !closes_connection(a.status);
  answer(c, a, version, method == "HEAD", keep);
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
  if (!options.files) return std::unexpected(failure);
  auto impl = std::make_unique<Impl>();
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = canonical_page_root(*options.files, options.root);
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
  impl->door = std::make_unique<WindowsDoor>(sock, gate, [self](Connection c) {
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
