#include "shell/background_work.hpp"

namespace mirelune {

namespace {

// A failing hook must not keep the others from running.
void run_hooks(const std::vector<std::function<void()>>& hooks) {
  for (const auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}

}  // namespace

void BackgroundWork::spawn(std::function<void(std::stop_token)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Worker> finished;
  std::lock_guard lock(m_threads_mutex);
  if (m_stopping) return;
  // Reap threads that have ended, so a long run does not collect them.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), m_threads, it);
    it = next;
  }
  m_threads.push_back(Worker{std::jthread([work = std::move(work), done](std::stop_token st) {
                               try {
                                 work(std::move(st));
                               } catch (...) {
                                 // Background work reports through events; nothing may end
                                 // the process from here.
                               }
                               done->store(true, std::memory_order_release);
                             }),
                             done});
  // `finished` joins (instantly) when it goes out of scope, after the lock is released.
}

void BackgroundWork::stop() {
  std::list<Worker> threads;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m_threads_mutex);
    m_stopping = true;
    threads.swap(m_threads);
    hooks.swap(m_stop_hooks);
  }
  for (auto& w : threads) w.thread.request_stop();
  run_hooks(hooks);
  threads.clear();  // joins
}

void BackgroundWork::add_stop_hook(std::function<void()> hook) {
  std::lock_guard lock(m_threads_mutex);
  m_stop_hooks.push_back(std::move(hook));
}

void BackgroundWork::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(m_exit_mutex);
  m_exit_hooks.push_back(std::move(hook));
}

void BackgroundWork::before_exit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m_exit_mutex);
    hooks.swap(m_exit_hooks);
  }
  run_hooks(hooks);
}

}  // namespace mirelune
