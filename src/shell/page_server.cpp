#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/connection_threads.hpp"
#include "shell/door.hpp"
#include "shell/head_gate.hpp"
#include "shell/request_rules.hpp"

namespace mirelune {

namespace {

using Clock = std::chrono::steady_clock;

// A connection's socket with a deadline that covers a whole phase (the request head, then its
// body) instead of a timeout that every byte restarts. Reads are buffered: the library reads a
// head byte by byte.
class DeadlineStream final : public httplib::Stream {
 public:
  // `read_ahead`: what the door already took from the socket, read before the socket itself.
  DeadlineStream(int sock, std::chrono::milliseconds per_read, std::chrono::milliseconds write,
                 std::string read_ahead)
      : m_sock(sock), m_per_read(per_read), m_write(write), m_ahead(std::move(read_ahead)) {}

  void set_deadline(Clock::time_point deadline) { m_deadline = deadline; }
  bool has_buffered() const { return m_ahead_pos < m_ahead.size() || m_pos < m_len; }
  // What arrived and was not read: the start of a next request.
  std::string take_unread() {
    std::string rest = m_ahead.substr(std::min(m_ahead_pos, m_ahead.size()));
    rest.append(m_buffer + m_pos, m_len - m_pos);
    m_ahead.clear();
    m_ahead_pos = m_pos = m_len = 0;
    return rest;
  }

  bool is_readable() const override { return has_buffered() || wait_read(); }
  bool is_writable() const override { return wait(POLLOUT, m_write); }

  ssize_t read(char* ptr, size_t size) override {
    if (m_ahead_pos < m_ahead.size()) {
      const std::size_t n = std::min(size, m_ahead.size() - m_ahead_pos);
      std::memcpy(ptr, m_ahead.data() + m_ahead_pos, n);
      m_ahead_pos += n;
      return static_cast<ssize_t>(n);
    }
    if (!has_buffered()) {
      if (!wait_read()) return -1;
      if (size >= sizeof m_buffer) return recv_some(ptr, size);
      ssize_t n = recv_some(m_buffer, sizeof m_buffer);
      if (n <= 0) return n;
      m_pos = 0;
      m_len = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, m_len - m_pos);
    std::memcpy(ptr, m_buffer + m_pos, n);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return m_sock; }

 private:
  bool wait_read() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    if (left.count() <= 0) return false;
    return wait(POLLIN, std::min(left, m_per_read));
  }
  bool wait(short events, std::chrono::milliseconds limit) const {
    pollfd p{m_sock, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, limit.count())));
      if (r >= 0) return r > 0;
      if (errno != EINTR) return false;
    }
  }
  ssize_t recv_some(char* into, std::size_t size) {
    for (;;) {
      ssize_t n = ::recv(m_sock, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  template <typename F>
  void address_of(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int m_sock;
  std::chrono::milliseconds m_per_read;
  std::chrono::milliseconds m_write;
  Clock::time_point m_deadline = Clock::now();
  std::string m_ahead;
  std::size_t m_ahead_pos = 0;
  char m_buffer[4096];
  std::size_t m_pos = 0, m_len = 0;
};

// Set on the connection's thread when its answer was an error: the rest of the request (a body
// that was refused unread) must not be taken for the next request.
thread_local bool t_close_after_answer = false;

using Connection = HeldConnection<int>;

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Connections whose head is in, each served on one of the shared connection threads; beyond
// their limit they wait their turn, which comes soon: none of them is still sending its head.
class Workers {
 public:
  Workers(std::size_t limit, std::function<void(Connection)> serve)
      : m_threads(limit), m_serve(std::move(serve)) {}

  void post(Connection c) {
    const int fd = c.sock;
    if (!m_threads.enqueue([this, c = std::move(c)]() mutable { m_serve(std::move(c)); }))
      close_connection(fd);
  }
  void shutdown() { m_threads.shutdown(); }

 private:
  ConnectionThreads m_threads;
  std::function<void(Connection)> m_serve;
};

// The door's sockets on Linux: poll() waits, a pipe wakes it.
struct PosixNet {
  using Socket = int;
  static constexpr Socket kInvalid = -1;

  class Waker {
   public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
      for (int fd : m_pipe)
        if (fd >= 0) ::close(fd);
    }
    bool open() { return ::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) == 0; }
    int socket() const { return m_pipe[0]; }
    void wake() {
      const char byte = 1;
      // A full pipe already holds a wake-up.
      [[maybe_unused]] ssize_t n = ::write(m_pipe[1], &byte, 1);
    }
    void drain() {
      char drain[64];
      while (::read(m_pipe[0], drain, sizeof drain) > 0) {
      }
    }

   private:
    int m_pipe[2] = {-1, -1};
  };

  static bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  static void close(int fd) { close_connection(fd); }
  static bool wait(const std::vector<int>& sockets, std::vector<bool>& ready, int timeout) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
    ready.assign(sockets.size(), false);
    if (::poll(fds.data(), fds.size(), timeout) < 0) return errno == EINTR;
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return true;
  }
  static long receive(int fd, char* into, std::size_t size) {
    return ::recv(fd, into, size, MSG_DONTWAIT);
  }
  static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
  static int accept(int listener, bool& out_of_sockets) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    out_of_sockets = fd < 0 && (errno == EMFILE || errno == ENFILE);
    return fd;
  }
};
using LinuxDoor = Door<PosixNet>;

// The library's server without its own accept loop: the door accepts, and a worker has the
// library parse and route one request whose head is already in.
class GuardedServer final : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds body, per_read{2000}, write{kWriteWait};
    std::size_t keep_alive_requests = kKeepAliveRequests;
  };
  void set_limits(Limits limits) { m_limits = limits; }
  // The library listens with a backlog of five; a burst of connections beyond it would see
  // their handshakes dropped and retried a second later. Listening again only widens it.
  bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
  // The listening socket, now the door's to accept on and to close.
  int take_listener() { return static_cast<int>(svr_sock_.exchange(INVALID_SOCKET)); }

  // One request on the connection; false when the connection must close afterwards.
  bool serve(Connection& c) {
    // A send blocks while the client does not read; this bounds each one, as the wait for the
    // socket to take bytes bounds the start of it.
    if (c.served == 0) {
      timeval limit{static_cast<time_t>(m_limits.write.count() / 1000),
                    static_cast<suseconds_t>(m_limits.write.count() % 1000 * 1000)};
      ::setsockopt(c.sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    DeadlineStream stream(c.sock, m_limits.per_read, m_limits.write, std::move(c.bytes));
    // The head is in; this bounds only a parser that would wait for more.
    stream.set_deadline(Clock::now() + m_limits.per_read);
    t_close_after_answer = false;
    bool closed = false;
    const bool last = ++c.served >= m_limits.keep_alive_requests;
    const bool ok = process_request(stream, last, closed, [&](httplib::Request&) {
      stream.set_deadline(Clock::now() + m_limits.body);
    });
    c.bytes = stream.take_unread();
    return ok && !closed && !last && !t_close_after_answer;
  }

 private:
  Limits m_limits{};
};

BridgeHttpRequest head_of(const httplib::Request& req) {
  BridgeHttpRequest request;
  request.path = req.path;
  request.local_port = req.local_port;
  request.headers.assign(req.headers.begin(), req.headers.end());
  return request;
}

}  // namespace

struct PageServer::Impl {
  // The library's settings and error answers, its routes, and then the door and its workers.
  void configure();
  void route();
  bool open_door();
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res);

  PageServerOptions options;
  std::string root;  // as the system names it
  GuardedServer server;
  int listener = -1;
  // Stopped in this order: the door hands out no more work, then the workers end, closing
  // what they would have handed back.
  std::unique_ptr<Workers> workers;
  std::unique_ptr<LinuxDoor> door;
};

void PageServer::Impl::configure() {
  server.set_limits({options.body_deadline});
  server.set_payload_max_length(options.max_body);
  // An answer of a megabyte (reviewReady for 5,000 photos) goes out in many writes; Nagle's
  // wait would hold back the last small one until the page's delayed acknowledgement. Set on
  // the listener, it holds for every connection accepted from it.
  server.set_tcp_nodelay(true);
  httplib::Headers headers;
  for (const auto& [name, value] : kAnswerHeaders) headers.emplace(name, value);
  server.set_default_headers(std::move(headers));
  // The library calls this for every answer of 400 and up.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    t_close_after_answer = closes_connection(res.status);
    if (!res.body.empty()) return;
    res.set_content(std::string(error_text(res.status)), "text/plain; charset=utf-8");
  });
}

// Runs once the head is in, before any body is read: only the bridge's own path takes one,
// and only once the bridge has admitted the head.
httplib::Server::HandlerResponse PageServer::Impl::admit(const httplib::Request& req,
                                                         httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  // Nothing goes out compressed: on loopback it saves no time, and the library compresses with
  // Brotli at its slowest setting whenever the browser accepts it (Chromium does, even over
  // http), which took 0.3 s for a 100 KB answer and seconds for a review of 5,000 photos. The
  // library has no switch for it; it asks the request, which is its own and not const.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  if (auto refusal = refuse_head(head_of(req))) {
    res.status = refusal->status;
    res.set_content(refusal->body, refusal->content_type);
    return R::Handled;
  }
  const RouteChoice choice = route_request(req.method, req.path, bool(options.api));
  if (choice.route == Route::file || choice.route == Route::bridge_script) return R::Unhandled;
  if (choice.route == Route::refused) {
    res.status = choice.status;
    return R::Handled;
  }
  if (options.api_admit) {
    if (auto refusal = options.api_admit(head_of(req))) {
      res.status = refusal->status;
      res.set_content(refusal->body, refusal->content_type);
      return R::Handled;
    }
  }
  return R::Unhandled;
}

void PageServer::Impl::route() {
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
  server.Get("/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(options.bridge_script, "text/javascript; charset=utf-8");
  });
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = read_page_file(*options.files, root, req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    // This cpp-httplib takes the body by const reference only.
    res.set_content(file->body, std::string(file->content_type));
  });
  server.Post("/api/.*", [this](const httplib::Request& req, httplib::Response& res) {
    if (!options.api) {
      res.status = 404;
      return;
    }
    BridgeHttpRequest request = head_of(req);
    request.body = req.body;
    BridgeHttpAnswer answer = options.api(request);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  });
}

bool PageServer::Impl::open_door() {
  const auto limit = static_cast<std::size_t>(std::max(1, options.max_connections));
  workers = std::make_unique<Workers>(limit, [this](Connection c) {
    if (server.serve(c))
      door->give_back(std::move(c));
    else
      close_connection(c.sock);
  });
  HeadGate::Limits gate;
  gate.max_waiting = options.max_waiting;
  gate.head_deadline = options.head_deadline;
  gate.keep_alive_idle = options.keep_alive_idle;
  door = std::make_unique<LinuxDoor>(listener, gate,
                                     [this](Connection c) { workers->post(std::move(c)); });
  return door->start();
}

PageServer::PageServer(std::unique_ptr<Impl> impl, int port)
    : m_impl(std::move(impl)), m_port(port) {}

PageServer::~PageServer() {
  if (m_impl->door) m_impl->door->stop();
  if (m_impl->workers) m_impl->workers->shutdown();
  m_impl->door.reset();
  if (m_impl->listener >= 0) ::close(m_impl->listener);
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(
    PageServerOptions options) {
  const std::string failure = "Kan de paginaserver niet starten op 127.0.0.1";
  if (!options.files) return std::unexpected(failure);
  auto impl = std::make_unique<Impl>();
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = canonical_page_root(*options.files, options.root);
  impl->options = std::move(options);
  impl->configure();
  impl->route();
  const int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(failure);
  impl->server.widen_backlog(SOMAXCONN);
  impl->listener = impl->server.take_listener();
  if (!impl->open_door()) return std::unexpected(failure);
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
