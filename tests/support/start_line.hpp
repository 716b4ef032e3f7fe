#pragma once
// A latch on a mutex and a condition variable, for tests that run on Windows too: std::latch
// can lose its wake-up with the MinGW-w64 libstdc++ the Windows build uses (docs/threads.md),
// and the test then hangs.
#include <condition_variable>
#include <mutex>

namespace mirelune::testing {

class StartLine {
 public:
  explicit StartLine(int count) : m_left(count) {}
  void count_down() {
    std::lock_guard lock(m_mutex);
    if (m_left > 0 && --m_left == 0) m_reached.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_mutex);
    m_reached.wait(lock, [this] { return m_left == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_reached;
  int m_left;
};

}  // namespace mirelune::testing
