#pragma once
// A one-way gate between test threads: closed until opened, then open for good. Built on a
// mutex and condition variable rather than std::latch, which the Windows build avoids (see
// docs/threads.md).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirelune::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_open; });
  }
  // False when the gate stayed closed that long: a bound for what would otherwise hang a test.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

}  // namespace mirelune::testing
