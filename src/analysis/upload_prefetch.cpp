#include "analysis/upload_prefetch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace mirelune {

namespace {

std::expected<UploadImage, std::string> prepare_safely(const UploadPrefetch::Prepare& prepare,
                                                       const std::string& path) {
  try {
    return prepare(path);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("onverwachte fout (") + e.what() + ")");
  } catch (...) {
    return std::unexpected(std::string("onverwachte fout"));
  }
}

}  // namespace

UploadPrefetch::UploadPrefetch(std::vector<std::string> paths, Prepare prepare, std::size_t threads,
                               std::size_t ahead, std::function<bool()> stopped)
    : m_paths(std::move(paths)),
      m_prepare(std::move(prepare)),
      m_ahead(std::max<std::size_t>(ahead, 1)),
      m_stopped(std::move(stopped)),
      m_slots(m_paths.size()) {
  threads = std::min(threads, m_paths.size());
  m_threads.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
}

UploadPrefetch::~UploadPrefetch() {
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  m_window_cv.notify_all();
  m_threads.clear();  // joins
}

void UploadPrefetch::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_window_cv.wait(lock, [&] {
      return m_closing || m_next >= m_slots.size() || m_next < m_started + m_ahead;
    });
    if (m_closing || m_next >= m_slots.size()) return;
    const std::size_t i = m_next++;
    if (m_slots[i].state != State::kPending) continue;  // its request got there first
    lock.unlock();
    const bool stop = m_stopped && m_stopped();
    lock.lock();
    if (stop) return;
    if (m_slots[i].state != State::kPending) continue;
    m_slots[i].state = State::kRunning;
    lock.unlock();
    auto result = prepare_safely(m_prepare, m_paths[i]);
    lock.lock();
    m_slots[i].result = std::move(result);
    m_slots[i].state = State::kDone;
    lock.unlock();
    m_done_cv.notify_all();
    lock.lock();
  }
}

std::expected<UploadImage, std::string> UploadPrefetch::take(std::size_t i) {
  std::unique_lock lock(m_mutex);
  std::size_t opened = 0;
  if (i + 1 > m_started) {
    opened = i + 1 - m_started;
    m_started = i + 1;
  }
  Slot& slot = m_slots[i];
  const bool unstarted = slot.state == State::kPending;
  if (unstarted) slot.state = State::kTaken;
  lock.unlock();
  // Each photo the window gains is work for one preparer.
  for (std::size_t n = 0; n < std::min(opened, m_threads.size()); ++n) m_window_cv.notify_one();
  if (unstarted) return prepare_safely(m_prepare, m_paths[i]);

  lock.lock();
  m_done_cv.wait(lock, [&] { return slot.state == State::kDone; });
  slot.state = State::kTaken;
  auto result = std::move(*slot.result);
  slot.result.reset();
  return result;
}

}  // namespace mirelune
