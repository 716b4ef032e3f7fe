#pragma once
// The page server's accepting thread, for every platform: it holds each connection until its
// request head is in (under HeadGate's rules), then hands it to a worker; kept-alive
// connections come back here to idle. What differs by system (its sockets, how it waits on many
// of them, how it wakes itself) is the `Net` it is built on, which provides:
//   using Socket; static constexpr Socket kInvalid;
//   class Waker { bool open(); Socket socket() const; void wake(); void drain(); }
//   static bool set_non_blocking(Socket);
//   static void close(Socket);                    // shutdown and close
//   static void wait(std::vector<Socket>&, std::vector<bool>& ready, int timeout_ms);
//   static long receive(Socket, char*, std::size_t);  // > 0 bytes, 0 closed, < 0 failed,
//   static bool would_block();                    //   ... and whether that was "not yet"
//   static Socket accept(Socket listener, bool& out_of_sockets);
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/head_gate.hpp"

namespace mirelune {

// A connection whose request head is in (with any bytes beyond it), or one kept alive after
// its answer, on its way between the door and a worker.
template <typename Socket>
struct HeldConnection {
  Socket sock;
  std::string bytes;
  std::size_t served = 0;  // requests answered on it so far
};

template <typename Net>
class Door {
 public:
  using Socket = typename Net::Socket;
  using Connection = HeldConnection<Socket>;

  Door(Socket listener, HeadGate::Limits limits, std::function<void(Connection)> dispatch)
      : m_listener(listener), m_gate(limits), m_dispatch(std::move(dispatch)) {}
  ~Door() { stop(); }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  bool start() {
    if (!m_waker.open() || !Net::set_non_blocking(m_listener)) return false;
    m_thread = std::thread([this] { run(); });
    return true;
  }

  // A connection back after its answer; closed when the door has already shut.
  void give_back(Connection c) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_stopped) {
        m_returned.push_back(std::move(c));
        c.sock = Net::kInvalid;
      }
    }
    if (c.sock != Net::kInvalid) {
      Net::close(c.sock);
      return;
    }
    m_waker.wake();
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopped) return;
      m_stopped = true;
    }
    m_waker.wake();
    if (m_thread.joinable()) m_thread.join();
    for (const Connection& c : m_returned) Net::close(c.sock);
    m_returned.clear();
  }

 private:
  static Socket socket_of(HeadGate::Id id) { return static_cast<Socket>(id); }
  static HeadGate::Id id_of(Socket sock) { return static_cast<HeadGate::Id>(sock); }

  bool stopped() {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

  void run() {
    std::vector<Socket> sockets;
    std::vector<bool> ready;
    std::vector<HeadGate::Id> waiting;
    while (!stopped()) {
      take_returned();
      waiting = m_gate.ids();
      sockets.assign({m_waker.socket(), m_listener});
      for (HeadGate::Id id : waiting) sockets.push_back(socket_of(id));
      int timeout = -1;
      if (auto next = m_gate.next_deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - HeadGate::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (!Net::wait(sockets, ready, timeout)) break;
      if (ready[0]) m_waker.drain();
      // Waiting connections first: a connection that accept() makes below may reuse the number
      // of one closed here.
      for (std::size_t i = 2; i < sockets.size(); ++i)
        if (ready[i]) read_from(waiting[i - 2]);
      for (HeadGate::Id id : m_gate.expired(HeadGate::Clock::now())) drop(socket_of(id));
      if (ready[1]) accept_all();
    }
    for (HeadGate::Id id : m_gate.ids()) Net::close(socket_of(id));
  }

  void take_returned() {
    std::vector<Connection> back;
    {
      std::lock_guard lock(m_mutex);
      back.swap(m_returned);
    }
    for (Connection& c : back) {
      m_served[c.sock] = c.served;
      settle(c.sock, m_gate.returned(id_of(c.sock), std::move(c.bytes), HeadGate::Clock::now()));
    }
  }

  void read_from(HeadGate::Id id) {
    const Socket sock = socket_of(id);
    char buf[4096];
    const long n = Net::receive(sock, buf, sizeof buf);
    if (n < 0 && Net::would_block()) return;
    if (n <= 0) {
      m_gate.drop(id);
      drop(sock);
      return;
    }
    settle(sock, m_gate.received(id, std::string_view(buf, static_cast<std::size_t>(n)),
                                 HeadGate::Clock::now()));
  }

  void settle(Socket sock, HeadGate::Verdict verdict) {
    if (verdict == HeadGate::Verdict::ready) {
      const std::size_t served = m_served[sock];
      m_served.erase(sock);
      m_dispatch(Connection{sock, m_gate.take(id_of(sock)), served});
    } else if (verdict == HeadGate::Verdict::refuse) {
      m_gate.drop(id_of(sock));
      drop(sock);
    }
  }

  // Closes a connection the gate no longer holds.
  void drop(Socket sock) {
    m_served.erase(sock);
    Net::close(sock);
  }

  void accept_all() {
    // A bounded round, so that the waiting connections get their turn in a burst.
    for (int round = 0; round < 64; ++round) {
      bool out_of_sockets = false;
      const Socket sock = Net::accept(m_listener, out_of_sockets);
      if (sock == Net::kInvalid) {
        // Out of sockets: the connection that has waited longest makes way.
        if (out_of_sockets) {
          if (auto oldest = m_gate.make_way()) {
            drop(socket_of(*oldest));
            continue;
          }
        }
        return;
      }
      m_served[sock] = 0;
      if (auto evicted = m_gate.admit(id_of(sock), HeadGate::Clock::now()))
        drop(socket_of(*evicted));
    }
  }

  Socket m_listener;
  HeadGate m_gate;
  std::function<void(Connection)> m_dispatch;
  typename Net::Waker m_waker;
  std::map<Socket, std::size_t> m_served;  // for the connections it holds
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Connection> m_returned;  // guarded by m_mutex
  bool m_stopped = false;              // guarded by m_mutex
};

}  // namespace mirelune
