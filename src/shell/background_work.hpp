#pragma once
// The bridge's background threads (the start-up state, the analysis run, each move batch) and
// the hooks that run before the process ends. It owns the threads: stop() asks them to stop and
// joins them, so none outlives the objects it uses.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace mirelune {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  ~BackgroundWork() { stop(); }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Runs work on a thread of its own; an exception ends only that work. Nothing starts once
  // stop() has begun.
  void spawn(std::function<void(std::stop_token)> work);
  // Asks every thread to stop, runs the stop hooks and joins the threads.
  void stop();
  // Wakes work that waits on something other than its stop token (a turn in a queue), so that
  // stop() can join it. Stop callbacks would do this, but they can hang: see docs/threads.md.
  void add_stop_hook(std::function<void()> hook);

  // Called once by the process entry after the window has closed: runs the hooks that areas
  // added (a move batch finishes its current photo and writes its journal). Must return
  // promptly; the hooks run once.
  void before_exit();
  void add_exit_hook(std::function<void()> hook);

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_threads_mutex;
  std::list<Worker> m_threads;
  bool m_stopping = false;                          // guarded by m_threads_mutex
  std::vector<std::function<void()>> m_stop_hooks;  // guarded by m_threads_mutex
  std::mutex m_exit_mutex;
  std::vector<std::function<void()>> m_exit_hooks;
};

}  // namespace mirelune
