#pragma once
// The page server's workers: threads made as requests need them, up to a limit; beyond it
// requests wait their turn.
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

  // False (the task dropped) once shutdown has begun.
  bool enqueue(std::function<void()> task);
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
