#pragma once
// The connections of the page server that have not yet sent a whole request head. They wait
// here, on the one thread that accepts, and take a worker only once their head is in: a client
// that trickles its head or holds a kept-alive connection idle costs a socket, never a worker,
// so it cannot keep a good request waiting behind it. The rules (how many may wait, for how
// long, which one makes way) live here, apart from the sockets, for every platform's server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelune {

// True when `bytes` hold a whole request head: the request line and headers up to the empty
// line (CR LF or a bare LF, as the parser accepts either).
bool holds_whole_head(std::string_view bytes);

class HeadGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // the caller's handle of the connection (its socket)

  struct Limits {
    // Connections waiting at once; when a further one arrives, the one that has waited longest
    // makes way. Well above what a page and any number of slow clients need, well below the
    // process's descriptors.
    std::size_t max_waiting = 512;
    std::size_t max_head_bytes = 16 * 1024;
    // A fresh connection's whole head within this time; a kept-alive one may idle this long
    // first, and then has the same time for its head from its first byte.
    std::chrono::milliseconds head_deadline{3000};
    std::chrono::milliseconds keep_alive_idle{2000};
  };

  enum class Verdict { wait, ready, refuse };

  explicit HeadGate(Limits limits) : m_limits(limits) {}

  // A new connection. The answer is the connection that must be closed to make room for it.
  std::optional<Id> admit(Id id, Clock::time_point now);
  // Takes out the connection that has waited longest, to be closed for room.
  std::optional<Id> make_way();
  // A kept-alive connection back after its answer, with what it had already sent beyond it.
  Verdict returned(Id id, std::string leftover, Clock::time_point now);
  // Bytes that arrived: the head is whole (take it), not yet, or too large (close it).
  Verdict received(Id id, std::string_view bytes, Clock::time_point now);
  // Takes the connection out, with the bytes it sent so far.
  std::string take(Id id);
  void drop(Id id) { m_waiting.erase(id); }

  // The connections whose time is up, taken out.
  std::vector<Id> expired(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  std::vector<Id> ids() const;
  std::size_t size() const { return m_waiting.size(); }

 private:
  struct Waiting {
    std::string bytes;
    Clock::time_point since;     // when it began to wait: the oldest makes way
    Clock::time_point deadline;  // of its idle time, or of its head once a byte came
    bool idle = false;           // kept alive, and nothing of its next request yet
  };
  Verdict judge(Waiting& w) const;

  Limits m_limits;
  std::map<Id, Waiting> m_waiting;
};

}  // namespace mirelune
