#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/connection_threads.hpp"

namespace mirelune {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A connection's socket with a deadline that covers a whole phase (the request head, then its
// body) instead of a timeout that every byte restarts. Reads are buffered: the library reads a
// head byte by byte.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::chrono::milliseconds per_read, std::chrono::milliseconds write)
      : m_sock(sock), m_per_read(per_read), m_write(write) {}

  void set_deadline(Clock::time_point deadline) { m_deadline = deadline; }
  bool has_buffered() const { return m_pos < m_len; }
  // Waits up to `limit` for the first byte of a next request.
  bool wait_readable(std::chrono::milliseconds limit) const {
    return has_buffered() || wait(POLLIN, limit);
  }

  bool is_readable() const override { return has_buffered() || wait_read(); }
  bool is_writable() const override { return wait(POLLOUT, m_write); }

  ssize_t read(char* ptr, size_t size) override {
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
  char m_buffer[4096];
  std::size_t m_pos = 0, m_len = 0;
};

// Set on the connection's thread when its answer was an error: the rest of the request (a body
// that was refused unread) must not be taken for the next request.
thread_local bool t_close_after_answer = false;

// The shared connection threads in the library's form.
class LibraryTaskQueue final : public httplib::TaskQueue {
 public:
  explicit LibraryTaskQueue(std::size_t limit) : m_threads(limit) {}
  void enqueue(std::function<void()> fn) override { m_threads.enqueue(std::move(fn)); }
  void shutdown() override { m_threads.shutdown(); }

 private:
  ConnectionThreads m_threads;
};

// The library's server with its connection loop replaced, so that every request head has a
// deadline of its own; parsing and routing stay the library's.
class GuardedServer final : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds head, body, idle, per_read{2000}, write{kWriteWait};
    std::size_t keep_alive_requests = kKeepAliveRequests;
  };
  void set_limits(Limits limits) { m_limits = limits; }
  // The library listens with a backlog of five; a burst of connections beyond it would see
  // their handshakes dropped and retried a second later. Listening again only widens it.
  bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock, m_limits.per_read, m_limits.write);
    bool ok = true;
    for (std::size_t left = m_limits.keep_alive_requests; left > 0 && ok; --left) {
      const bool first = left == m_limits.keep_alive_requests;
      if (svr_sock_ == INVALID_SOCKET) break;
      // A fresh connection gets the head deadline at once; a kept-alive one may idle first.
      if (!first && !stream.wait_readable(m_limits.idle)) break;
      stream.set_deadline(Clock::now() + m_limits.head);
      t_close_after_answer = false;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [&](httplib::Request&) {
        stream.set_deadline(Clock::now() + m_limits.body);
      });
      if (closed || t_close_after_answer) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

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
  PageServerOptions options;
  fs::path root;
  GuardedServer server;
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

  const auto limit = static_cast<std::size_t>(std::max(1, self->options.max_connections));
  server.new_task_queue = [limit] { return new LibraryTaskQueue(limit); };
  server.set_limits(
      {self->options.head_deadline, self->options.body_deadline, self->options.keep_alive_idle});
  server.set_payload_max_length(self->options.max_body);
  httplib::Headers headers;
  for (const auto& [name, value] : kAnswerHeaders) headers.emplace(name, value);
  server.set_default_headers(std::move(headers));
  // The library calls this for every answer of 400 and up.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    t_close_after_answer = closes_connection(res.status);
    if (!res.body.empty()) return;
    res.set_content(std::string(error_text(res.status)), "text/plain; charset=utf-8");
  });

  // Runs once the head is in, before any body is read: only the bridge's own path takes one,
  // and only once the bridge has admitted the head.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    const RouteChoice choice = route_request(req.method, req.path, bool(self->options.api));
    if (choice.route == Route::file || choice.route == Route::bridge_script) return R::Unhandled;
    if (choice.route == Route::refused) {
      res.status = choice.status;
      return R::Handled;
    }
    if (self->options.api_admit) {
      if (auto refusal = self->options.api_admit(head_of(req))) {
        res.status = refusal->status;
        res.set_content(refusal->body, refusal->content_type);
        return R::Handled;
      }
    }
    return R::Unhandled;
  });

  server.Get("/bridge.js", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->options.bridge_script, "text/javascript; charset=utf-8");
  });
  server.Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    auto file = read_page_file(self->root, req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    res.set_content(std::move(file->body), std::string(file->content_type));
  });
  server.Post("/api/.*", [self](const httplib::Request& req, httplib::Response& res) {
    if (!self->options.api) {
      res.status = 404;
      return;
    }
    BridgeHttpRequest request = head_of(req);
    request.body = req.body;
    BridgeHttpAnswer answer = self->options.api(request);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("Kan de paginaserver niet starten op 127.0.0.1");
  server.widen_backlog(SOMAXCONN);
  impl->thread = std::jthread([self] {
    self->server.listen_after_bind();
    self->done = true;
  });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
