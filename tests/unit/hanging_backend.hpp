/*
 * Accepts loopback connections on a thread of its own, counts the request heads and the closes it
 * sees, and sends nothing back. The socket listens before the thread starts, so url() can be used
 * as soon as the object exists. Tests read the two counters, or wait for them, under one mutex,
 * while the connection list belongs to the server thread. The destructor wakes that thread through
 * a pipe, joins it and then closes the sockets.
 */
#pragma once
// A loopback server that takes every connection and every request and never answers, as a
// backend does that has hung: for tests of what the client does while it waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirelune::testing {

class HangingBackend {
 public:
  HangingBackend() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listener, 64);
    // The port was left at 0, so the kernel picked a free one; getsockname reads it back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (::pipe(m_wake) != 0) throw std::runtime_error("no pipe for the hanging backend");
    m_thread = std::thread([this] { run(); });
  }
  ~HangingBackend() {
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], "x", 1);
    // After the join nothing else touches m_connections, so the loop below needs no lock.
    m_thread.join();
    for (auto& c : m_connections) ::close(c.fd);
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Request heads received so far, on all connections.
  int requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // Connections the client has closed since.
  int closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  // n is a total since the start, not a number of new requests. False means the limit passed
  // first.
  bool wait_requests(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_requests >= n; });
  }
  bool wait_closed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_closed >= n; });
  }

 private:
  struct Connection {
    int fd;
    std::string seen;
  };
  void run() {
    for (;;) {
      std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
      for (const auto& c : m_connections) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      // The byte in the pipe is left unread, as the thread ends here.
      if (fds[0].revents) return;
      // fds[2] belongs to m_connections[0], so the list must keep its size and order during this
      // loop. A closed connection is only marked with -1 here and erased afterwards.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Connection& c = m_connections[i - 2];
        char buf[65536];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        std::lock_guard lock(m_mutex);
        if (n <= 0) {
          ++m_closed;
          ::close(c.fd);
          c.fd = -1;
        } else {
          // Heads only count; bodies are read and dropped, and never answered.
          c.seen.append(buf, static_cast<std::size_t>(n));
          // A head may arrive in pieces; it counts once its empty line is in.
          if (c.seen.find("\r\n\r\n") != std::string::npos) {
            ++m_requests;
            c.seen.clear();
          }
        }
        m_cv.notify_all();
      }
      std::erase_if(m_connections, [](const Connection& c) { return c.fd < 0; });
      if (fds[1].revents) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_connections.push_back({fd, {}});
      }
    }
  }

  int m_listener = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::vector<Connection> m_connections;  // the server thread's own
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  int m_requests = 0;
  int m_closed = 0;
  std::thread m_thread;
};

}  // namespace mirelune::testing
