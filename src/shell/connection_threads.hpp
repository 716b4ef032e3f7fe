#pragma once
// The page server's connection threads: made as connections need them, up to a limit; beyond
// it connections wait their turn.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelune {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t limit);
  ~ConnectionThreads();  // shutdown()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Ignored once shutdown has begun.
  void enqueue(std::function<void()> task);
  // Serves what is queued, then joins every thread.
  void shutdown();

 private:
  void work();

  std::size_t m_limit;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace mirelune
