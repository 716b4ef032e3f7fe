#include "shell/connection_threads.hpp"

#include <algorithm>

namespace mirelune {

ConnectionThreads::ConnectionThreads(std::size_t limit)
    : m_limit(std::max<std::size_t>(1, limit)) {}

ConnectionThreads::~ConnectionThreads() {
  shutdown();
}

bool ConnectionThreads::enqueue(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) return false;
  m_tasks.push_back(std::move(task));
  // Idle threads already woken for earlier tasks do not count: each waiting task needs one.
  if (m_tasks.size() > m_idle && m_threads.size() < m_limit)
    m_threads.emplace_back([this] { work(); });
  m_ready.notify_one();
  return true;
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    threads.swap(m_threads);
  }
  m_ready.notify_all();
  for (auto& t : threads) t.join();
}

void ConnectionThreads::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
    --m_idle;
    if (m_tasks.empty()) return;  // stopping, and nothing left to serve
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace mirelune
