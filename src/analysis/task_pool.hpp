#pragma once
// A fixed set of worker threads for one analysis run. Tasks start in submission order; those
// not started yet can be cancelled; the owner takes the finished ones in completion order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mirelune {

template <class Result>
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers) {
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) m_workers.emplace_back([this] { work(); });
  }
  ~TaskPool() { close(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<Result()> task) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(task));
      ++m_outstanding;
    }
    m_work_cv.notify_one();
  }

  // The next finished task's result, waiting for one; nothing once every submitted task has
  // been taken or cancelled.
  std::optional<Result> next_completed() {
    std::unique_lock lock(m_mutex);
    m_done_cv.wait(lock, [&] { return !m_done.empty() || m_outstanding == 0; });
    if (m_done.empty()) return std::nullopt;
    Result r = std::move(m_done.front());
    m_done.pop_front();
    --m_outstanding;
    return r;
  }

  // Tasks not started yet never run.
  void cancel_pending() {
    std::lock_guard lock(m_mutex);
    m_outstanding -= m_queue.size();
    m_queue.clear();
    m_done_cv.notify_all();
  }

  // Waits until no task is running any more.
  void wait_idle() {
    std::unique_lock lock(m_mutex);
    m_done_cv.wait(lock, [&] { return m_running == 0; });
  }

  // Cancels what has not started, lets running tasks finish and joins the workers.
  void close() {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return;
      m_closed = true;
      m_outstanding -= m_queue.size();
      m_queue.clear();
    }
    m_work_cv.notify_all();
    m_workers.clear();  // joins
  }

 private:
  void work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_work_cv.wait(lock, [&] { return m_closed || !m_queue.empty(); });
      if (m_queue.empty()) return;
      auto task = std::move(m_queue.front());
      m_queue.pop_front();
      ++m_running;
      lock.unlock();
      Result r = task();
      lock.lock();
      --m_running;
      m_done.push_back(std::move(r));
      m_done_cv.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_work_cv;
  std::condition_variable m_done_cv;
  std::deque<std::function<Result()>> m_queue;
  std::deque<Result> m_done;
  std::size_t m_outstanding = 0;  // submitted, neither taken nor cancelled
  std::size_t m_running = 0;
  bool m_closed = false;
  std::vector<std::jthread> m_workers;  // last: joined before the state above goes
};

}  // namespace mirelune
