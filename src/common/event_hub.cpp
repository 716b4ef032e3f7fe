/*
 * Queues events for polling pages and keeps a separate activity log. push, push_to and log all end
 * in append, which numbers a record and wakes waiters; poll takes what lies past the page's
 * cursor, moves that cursor to the end and trims what no cursor still needs. Functions ending in
 * _locked expect the caller to hold m_queue_mutex. Payloads are copied after that lock is
 * released, so a large one does not hold up other threads.
 */
#include "common/event_hub.hpp"

#include "common/counted.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace mirelune {

json progress_payload(std::size_t value, std::size_t total, std::string label,
                      ProgressPhase phase) {
  json p = json::object();
  p["value"] = value;
  p["total"] = total;
  p["label"] = std::move(label);
  p["phase"] = phase == ProgressPhase::analyze ? "analyze" : "move";
  return p;
}

void EventHub::push(std::string name, json data) {
  append("", std::move(name), std::move(data));
}

void EventHub::push_to(const std::string& page, std::string name, json data) {
  append(page, std::move(name), std::move(data));
}

void EventHub::append(std::string page, std::string name, json data) {
  json record = json::object();
  record["event"] = std::move(name);
  record["data"] = std::move(data);
  auto shared = std::make_shared<json>(std::move(record));
  {
    std::lock_guard lock(m_queue_mutex);
    // The number is taken under the same lock as the insertion, so queue order equals seq order
    // and poll can turn a seq into an index.
    m_queue.push_back({m_next_seq++, std::move(page), std::move(shared)});
    if (m_queue.size() > kMaxQueued) m_queue.pop_front();
  }
  m_pushed.notify_all();
}

std::uint64_t EventHub::pushed() {
  std::lock_guard lock(m_queue_mutex);
  return m_next_seq;
}

bool EventHub::wait_pushed_beyond(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_queue_mutex);
  // The condition is tested before sleeping, so a push between pushed() and this call is not
  // missed. Records for other pages count too: true does not promise that poll returns something.
  return m_pushed.wait_for(lock, limit, [&] { return m_next_seq > seen; });
}

EventHub::Cursor& EventHub::cursor_locked(const std::string& page, Clock::time_point now) {
  // The asking page is spared even after a long silence, so its cursor still marks what it missed.
  std::erase_if(m_pages, [&](const auto& p) {
    return p.first != page && now - p.second.seen > kForgetPageAfter;
  });
  auto it = m_pages.find(page);
  if (it != m_pages.end()) return it->second;
  if (m_pages.size() >= kMaxPages) {
    auto oldest = std::ranges::min_element(
        m_pages, [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    m_pages.erase(oldest);
  }
  std::uint64_t start = m_queue.empty() ? m_next_seq : m_queue.front().seq;
  if (!m_pages.empty()) {
    // Where the page that polled last stands: a page left silent by an earlier reload must not
    // make a new one replay a run that has long ended.
    const auto latest = std::ranges::max_element(
        m_pages, [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    start = latest->second.next;
  }
  return m_pages.emplace(page, Cursor{start, now}).first->second;
}

void EventHub::trim_locked() {
  // The lowest cursor decides: with cursors at 7 and 10, records up to 6 go. Without any cursor
  // the whole queue would go, so poll makes one first.
  std::uint64_t keep_from = m_next_seq;
  for (const auto& [name, c] : m_pages) keep_from = std::min(keep_from, c.next);
  while (!m_queue.empty() && m_queue.front().seq < keep_from) m_queue.pop_front();
}

void EventHub::join(const std::string& page) {
  std::lock_guard lock(m_queue_mutex);
  cursor_locked(page, Clock::now());
}

json EventHub::poll(const std::string& page) {
  struct Taken {
    std::uint64_t seq;
    std::shared_ptr<json> record;
    bool handed_before;
  };
  std::vector<Taken> taken;
  std::uint64_t kept_from = 0;  // the queue's first record after this poll
  {
    std::lock_guard lock(m_queue_mutex);
    const auto now = Clock::now();
    Cursor& c = cursor_locked(page, now);
    c.seen = now;
    if (c.next < m_next_seq) {
      // Records are numbered without gaps, so the first one due is found by its number.
      const std::uint64_t first = m_queue.empty() ? m_next_seq : m_queue.front().seq;
      // With the front at 5, a cursor at 7 starts at index 2. A cursor at 3, whose next records
      // were dropped, starts at 0, because the unsigned subtraction would wrap.
      for (std::size_t i = c.next > first ? c.next - first : 0; i < m_queue.size(); ++i) {
        Record& r = m_queue[i];
        if (!r.page.empty() && r.page != page) continue;
        taken.push_back({r.seq, r.record, r.handed});
        r.handed = true;
      }
      // Set before trimming, or this page's old position would hold back the records just taken.
      c.next = m_next_seq;
      trim_locked();
    }
    kept_from = m_queue.empty() ? m_next_seq : m_queue.front().seq;
  }
  json out = json::array();
  for (auto& t : taken) {
    // A record that has left the queue and went to no other poll is this poll's alone: it moves
    // instead of being copied: for the review items of a big run, tens of megabytes.
    if (t.seq < kept_from && !t.handed_before)
      out.push_back(std::move(*t.record));
    else
      out.push_back(*t.record);
  }
  return out;
}

void EventHub::log(std::string message, std::string kind, std::string group) {
  {
    std::lock_guard lock(m_log_mutex);
    m_log.push_back({message, kind, group});
    if (m_log.size() > kMaxLogEntries) {
      m_log.pop_front();
      ++m_log_dropped;
    }
  }
  json payload = json::object();
  payload["message"] = std::move(message);
  payload["kind"] = std::move(kind);
  if (!group.empty()) payload["group"] = std::move(group);
  // The log lock is released by now, so the two mutexes are never held together.
  push("log", std::move(payload));
}

json EventHub::log_entries() const {
  std::lock_guard lock(m_log_mutex);
  json out = json::array();
  // After 5003 lines the answer opens with "3 eerdere regels worden niet meer bewaard", followed
  // by the newest 5000.
  if (m_log_dropped > 0)
    out.push_back(json::array({fmt::format("{} niet meer bewaard",
                                           counted(static_cast<long long>(m_log_dropped),
                                                   "eerdere regel wordt", "eerdere regels worden")),
                               "info"}));
  for (const auto& e : m_log) {
    json entry = json::array({e.message, e.kind});
    if (!e.group.empty()) entry.push_back(e.group);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace mirelune
