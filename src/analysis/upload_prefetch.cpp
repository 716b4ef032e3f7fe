/*
 * Keeps one slot per photo and moves it through pending, running, done and taken under one mutex.
 * Preparers draw indexes from next_locked, fill the slot and signal the request waiting in take.
 * In turn, take moves the window on, which gives the preparers new work. A slot still pending
 * belongs to whichever side claims it first, so no photo is prepared twice.
 */
#include "analysis/upload_prefetch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace mirelune {

namespace {

// Turns a throw into an error result: escaping a preparer thread it would end the program.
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
                               std::size_t ahead, std::function<bool()> stopped, Heavy heavy,
                               std::size_t heavy_ahead)
    : m_paths(std::move(paths)),
      m_prepare(std::move(prepare)),
      m_ahead(std::max<std::size_t>(ahead, 1)),
      m_heavy_ahead(std::max(heavy_ahead, m_ahead)),
      m_stopped(std::move(stopped)),
      m_slots(m_paths.size()) {
  if (heavy && m_heavy_ahead > m_ahead)
    for (std::size_t i = 0; i < m_paths.size(); ++i)
      if (heavy(m_paths[i])) m_heavy.push_back(i);
  threads = std::min(threads, m_paths.size());
  // A quarter of the preparers, but at least one: 8 threads give 2, 3 threads give 1.
  m_heavy_limit = std::max<std::size_t>(1, threads / 4);
  m_threads.reserve(threads);
  // Threads run at once, so all they read must be set by now.
  for (std::size_t t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
}

UploadPrefetch::~UploadPrefetch() {
  {
    // Set under the lock, so a preparer about to sleep cannot miss it.
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  m_window_cv.notify_all();
  m_threads.clear();  // joins
}

std::optional<std::size_t> UploadPrefetch::next_locked() {
  // Heavy ones already passed in order need no early start.
  while (m_heavy_next < m_heavy.size() && m_heavy[m_heavy_next] < m_next) ++m_heavy_next;
  // Not on every preparer at once: they would wait for the decode budget while the photos in
  // order, which the requests need first, wait for them.
  if (m_heavy_next < m_heavy.size() && m_heavy[m_heavy_next] < m_started + m_heavy_ahead &&
      m_heavy_running < m_heavy_limit)
    return m_heavy[m_heavy_next++];
  // With m_ahead 2 and no request yet, photos 0 and 1 may start; take(0) opens photo 2.
  if (m_next < m_slots.size() && m_next < m_started + m_ahead) return m_next++;
  return std::nullopt;
}

void UploadPrefetch::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    std::optional<std::size_t> next;
    // The predicate itself claims an index, so a true result must be used.
    m_window_cv.wait(lock, [&] {
      return m_closing || m_next >= m_slots.size() || (next = next_locked()).has_value();
    });
    if (m_closing || !next) return;
    const std::size_t i = *next;
    // An index drawn in order has just moved m_next to i + 1; an early one lies at or beyond
    // m_next.
    const bool early = i + 1 > m_next;
    // Its request got there first, or it was started early.
    if (m_slots[i].state != State::kPending) continue;
    lock.unlock();
    const bool stop = m_stopped && m_stopped();
    lock.lock();
    // The slot stays pending, so its request prepares the photo itself.
    if (stop) return;
    // A request may have claimed the slot while the lock was open.
    if (m_slots[i].state != State::kPending) continue;
    m_slots[i].state = State::kRunning;
    if (early) ++m_heavy_running;
    lock.unlock();
    auto result = prepare_safely(m_prepare, m_paths[i]);
    lock.lock();
    if (early) --m_heavy_running;
    m_slots[i].result = std::move(result);
    m_slots[i].state = State::kDone;
    lock.unlock();
    // Requests wait for different photos, so waking just one could miss the right one.
    m_done_cv.notify_all();
    lock.lock();
  }
}

std::expected<UploadImage, std::string> UploadPrefetch::take(std::size_t i) {
  std::unique_lock lock(m_mutex);
  std::size_t opened = 0;
  // The window never moves back: with m_started 3, take(5) opens 3 photos, and a later take(4)
  // none.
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
  // A second take of the same photo would wait forever, since a taken slot never becomes done
  // again.
  m_done_cv.wait(lock, [&] { return slot.state == State::kDone; });
  slot.state = State::kTaken;
  auto result = std::move(*slot.result);
  slot.result.reset();
  return result;
}

}  // namespace mirelune
