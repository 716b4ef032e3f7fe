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
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/head_gate.hpp"
#include "shell/request_rules.hpp"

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

// A connection whose request head is in (with any bytes beyond it), or one kept alive after
// its answer, on its way between the door and a worker.
struct Connection {
  int fd = -1;
  std::string bytes;
  std::size_t served = 0;  // requests answered on it so far
};

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Worker threads made on demand, up to a limit, for connections whose head is in; beyond the
// limit they wait their turn, which comes soon: none of them is still sending its head.
class Workers {
 public:
  Workers(std::size_t limit, std::function<void(Connection)> serve)
      : m_limit(std::max<std::size_t>(1, limit)), m_serve(std::move(serve)) {}
  ~Workers() { shutdown(); }

  void post(Connection c) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
      close_connection(c.fd);
      return;
    }
    m_tasks.push_back(std::move(c));
    // Idle threads already woken for earlier tasks do not count: each waiting task needs one.
    if (m_tasks.size() > m_idle && m_threads.size() < m_limit)
      m_threads.emplace_back([this] { work(); });
    m_ready.notify_one();
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      threads.swap(m_threads);
    }
    m_ready.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      --m_idle;
      if (m_tasks.empty()) return;  // stopping, and nothing left to serve
      Connection c = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      m_serve(std::move(c));
      lock.lock();
    }
  }

  std::size_t m_limit;
  std::function<void(Connection)> m_serve;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Connection> m_tasks;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

// The accepting thread: holds every connection until its request head is in (the HeadGate's
// rules), then hands it to a worker; kept-alive connections come back here to idle.
class Door {
 public:
  Door(int listener, HeadGate::Limits limits, std::function<void(Connection)> dispatch)
      : m_listener(listener), m_gate(limits), m_dispatch(std::move(dispatch)) {}
  ~Door() { stop(); }

  bool start() {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const int flags = ::fcntl(m_listener, F_GETFL);
    if (flags < 0 || ::fcntl(m_listener, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    m_thread = std::thread([this] { run(); });
    return true;
  }

  // A connection back after its answer; closed when the door has already shut.
  void give_back(Connection c) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_stopped) {
        m_returned.push_back(std::move(c));
        c.fd = -1;
      }
    }
    if (c.fd >= 0) {
      close_connection(c.fd);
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
    for (const Connection& c : m_returned) close_connection(c.fd);
    m_returned.clear();
    for (int fd : {m_wake[0], m_wake[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  void wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
  }

  bool stopped() {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<HeadGate::Id> waiting;
    while (!stopped()) {
      take_returned();
      waiting = m_gate.ids();
      fds.assign({{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}});
      for (HeadGate::Id id : waiting) fds.push_back({static_cast<int>(id), POLLIN, 0});
      int timeout = -1;
      if (auto next = m_gate.next_deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - HeadGate::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char drain[64];
        while (::read(m_wake[0], drain, sizeof drain) > 0) {
        }
      }
      // Waiting connections first: a connection that accept() makes below may reuse the number
      // of one closed here.
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) read_from(waiting[i - 2]);
      for (HeadGate::Id id : m_gate.expired(HeadGate::Clock::now()))
        close_connection(static_cast<int>(id));
      if (fds[1].revents & POLLIN) accept_all();
    }
    for (HeadGate::Id id : m_gate.ids()) close_connection(static_cast<int>(id));
  }

  void take_returned() {
    std::vector<Connection> back;
    {
      std::lock_guard lock(m_mutex);
      back.swap(m_returned);
    }
    for (Connection& c : back) {
      m_served[c.fd] = c.served;
      settle(c.fd, m_gate.returned(static_cast<HeadGate::Id>(c.fd), std::move(c.bytes),
                                   HeadGate::Clock::now()));
    }
  }

  void read_from(HeadGate::Id id) {
    const int fd = static_cast<int>(id);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      m_gate.drop(id);
      close_connection(fd);
      return;
    }
    settle(fd, m_gate.received(id, std::string_view(buf, static_cast<std::size_t>(n)),
                               HeadGate::Clock::now()));
  }

  void settle(int fd, HeadGate::Verdict verdict) {
    const auto id = static_cast<HeadGate::Id>(fd);
    if (verdict == HeadGate::Verdict::ready) {
      m_dispatch(Connection{fd, m_gate.take(id), m_served[fd]});
    } else if (verdict == HeadGate::Verdict::refuse) {
      m_gate.drop(id);
      close_connection(fd);
    }
  }

  void accept_all() {
    // A bounded round, so that the waiting connections get their turn in a burst.
    for (int round = 0; round < 64; ++round) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the connection that has waited longest makes way.
        if (errno == EMFILE || errno == ENFILE) {
          if (auto oldest = m_gate.make_way()) {
            close_connection(static_cast<int>(*oldest));
            continue;
          }
        }
        return;
      }
      m_served[fd] = 0;
      if (auto evicted = m_gate.admit(static_cast<HeadGate::Id>(fd), HeadGate::Clock::now()))
        close_connection(static_cast<int>(*evicted));
    }
  }

  int m_listener;
  HeadGate m_gate;
  std::function<void(Connection)> m_dispatch;
  std::map<int, std::size_t> m_served;  // by descriptor, for the connections it holds
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Connection> m_returned;  // guarded by m_mutex
  bool m_stopped = false;              // guarded by m_mutex
};

// The library's server without its own accept loop: the door accepts, and a worker has the
// library parse and route one request whose head is already in.
class GuardedServer final : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds body, per_read{2000}, write{5000};
    std::size_t keep_alive_requests = 100;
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
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    DeadlineStream stream(c.fd, m_limits.per_read, m_limits.write, std::move(c.bytes));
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
  GuardedServer server;
  int listener = -1;
  // Stopped in this order: the door hands out no more work, then the workers end, closing
  // what they would have handed back.
  std::unique_ptr<Workers> workers;
  std::unique_ptr<Door> door;
};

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
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // A missing ui folder is not an error here: every request then gets the not-found answer.
  impl->root = fs::weakly_canonical(fs::absolute(options.root, ec), ec);
  impl->options = std::move(options);
  Impl* self = impl.get();
  auto& server = impl->server;

  server.set_limits({self->options.body_deadline});
  server.set_payload_max_length(self->options.max_body);
  server.set_default_headers({
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    t_close_after_answer = true;
    if (!res.body.empty()) return;
    res.set_content(res.status == 404 ? "Niet gevonden" : "Ongeldig verzoek",
                    "text/plain; charset=utf-8");
  });

  // Runs once the head is in, before any body is read: only the bridge's own path takes one,
  // and only once the bridge has admitted the head.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (auto refusal = refuse_head(head_of(req))) {
      res.status = refusal->status;
      res.set_content(refusal->body, refusal->content_type);
      return R::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") return R::Unhandled;
    if (req.method != "POST" || !req.path.starts_with("/api/") || !self->options.api) {
      res.status = req.method == "POST" ? 404 : 405;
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
    auto file = resolve_request_path(self->root, req.path);
    std::optional<std::string> data;
    if (file) data = read_file(*file);
    if (!data) {
      res.status = 404;
      return;
    }
    res.set_content(*data, std::string(content_type_for(*file)));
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
  impl->listener = server.take_listener();

  const auto limit = static_cast<std::size_t>(std::max(1, self->options.max_connections));
  impl->workers = std::make_unique<Workers>(limit, [self](Connection c) {
    if (self->server.serve(c))
      self->door->give_back(std::move(c));
    else
      close_connection(c.fd);
  });
  HeadGate::Limits gate;
  gate.max_waiting = self->options.max_waiting;
  gate.head_deadline = self->options.head_deadline;
  gate.keep_alive_idle = self->options.keep_alive_idle;
  impl->door = std::make_unique<Door>(impl->listener, gate,
                                      [self](Connection c) { self->workers->post(std::move(c)); });
  if (!impl->door->start()) return std::unexpected("Kan de paginaserver niet starten op 127.0.0.1");
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), port));
}

}  // namespace mirelune
