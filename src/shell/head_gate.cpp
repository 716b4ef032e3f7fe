/*
 * Keeps the bytes, start time and deadline of waiting connections in one map, from admit or
 * returned until take, drop, make_way or expired erases the entry. A verdict from received or
 * returned leaves the entry in place, so the caller still has to take or drop it. No lock guards
 * the map, and the current time is passed in by the caller.
 */
#include "shell/head_gate.hpp"

#include <algorithm>

namespace mirelune {

bool holds_whole_head(std::string_view bytes) {
  // Looks for a line feed followed by another one, with at most one CR between. In "A\r\n\r\n" the
  // LF at 2 is followed by the CR at 3 and the LF at 4, so the head is whole.
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
       lf = bytes.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return true;
  }
  return false;
}

std::optional<HeadGate::Id> HeadGate::make_way() {
  if (m_waiting.empty()) return std::nullopt;
  auto oldest = std::min_element(m_waiting.begin(), m_waiting.end(),
                                 [](auto& a, auto& b) { return a.second.since < b.second.since; });
  const Id id = oldest->first;
  m_waiting.erase(oldest);
  return id;
}

std::optional<HeadGate::Id> HeadGate::admit(Id id, Clock::time_point now) {
  std::optional<Id> evicted;
  // Room is made before the newcomer goes in, so it cannot be picked itself.
  if (m_waiting.size() >= m_limits.max_waiting) evicted = make_way();
  m_waiting[id] = Waiting{{}, now, now + m_limits.head_deadline, false};
  return evicted;
}

HeadGate::Verdict HeadGate::returned(Id id, std::string leftover, Clock::time_point now) {
  // Creates the entry again when take() had erased it.
  Waiting& w = m_waiting[id];
  w.since = now;
  w.idle = leftover.empty();
  w.deadline = now + (w.idle ? m_limits.keep_alive_idle : m_limits.head_deadline);
  w.bytes = std::move(leftover);
  // Judged at once, because the leftover may already hold the whole next head.
  return judge(w);
}

HeadGate::Verdict HeadGate::received(Id id, std::string_view bytes, Clock::time_point now) {
  auto it = m_waiting.find(id);
  if (it == m_waiting.end()) return Verdict::refuse;
  Waiting& w = it->second;
  // The first byte after an idle time starts the head's own time.
  if (w.idle && !bytes.empty()) {
    w.idle = false;
    w.deadline = now + m_limits.head_deadline;
  }
  w.bytes.append(bytes);
  return judge(w);
}

HeadGate::Verdict HeadGate::judge(Waiting& w) const {
  // Tested before the size, so a whole head with a large body behind it is still ready. Without an
  // empty line, 16384 bytes wait under the default limit and 16385 are refused.
  if (holds_whole_head(w.bytes)) return Verdict::ready;
  if (w.bytes.size() > m_limits.max_head_bytes) return Verdict::refuse;
  return Verdict::wait;
}

std::string HeadGate::take(Id id) {
  auto it = m_waiting.find(id);
  if (it == m_waiting.end()) return {};
  std::string bytes = std::move(it->second.bytes);
  m_waiting.erase(it);
  return bytes;
}

std::vector<HeadGate::Id> HeadGate::expired(Clock::time_point now) {
  std::vector<Id> out;
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    // A deadline equal to now counts as passed, so a caller that wakes exactly at next_deadline()
    // finds it here.
    if (it->second.deadline <= now) {
      out.push_back(it->first);
      it = m_waiting.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<HeadGate::Clock::time_point> HeadGate::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, w] : m_waiting)
    if (!next || w.deadline < *next) next = w.deadline;
  return next;
}

std::vector<HeadGate::Id> HeadGate::ids() const {
  std::vector<Id> out;
  out.reserve(m_waiting.size());
  for (const auto& [id, w] : m_waiting) out.push_back(id);
  return out;
}

}  // namespace mirelune
