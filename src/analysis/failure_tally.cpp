/*
 * Groups failures by the text the person reads, not by cause, so failures with equal texts share
 * one entry.
 */
#include "analysis/failure_tally.hpp"

#include <algorithm>

namespace mirelune {

void FailureTally::add(const ClassifyError& error, std::size_t count) {
  m_total += count;
  const std::string text = failure_reason(error);
  auto it = std::ranges::find_if(m_entries, [&](const Entry& e) { return e.text == text; });
  if (it != m_entries.end())
    it->count += count;
  else
    m_entries.push_back({error.cause, text, count});
}

std::optional<FailureCause> FailureTally::shared_cause() const {
  if (m_entries.empty()) return std::nullopt;
  const FailureCause first = m_entries.front().cause;
  // Entries of timed_out and unreachable give other; two unreadable entries with different
  // messages still give unreadable.
  if (std::ranges::all_of(m_entries, [&](const Entry& e) { return e.cause == first; }))
    return first;
  return FailureCause::other;
}

json FailureTally::counted() const {
  std::vector<Entry> sorted = m_entries;
  // Works on a copy, so m_entries stays in first-seen order; counts 2, 5, 2 become 5, 2, 2.
  std::ranges::stable_sort(sorted,
                           [](const Entry& a, const Entry& b) { return a.count > b.count; });
  json out = json::array();
  for (const Entry& e : sorted) {
    json entry = json::object();
    entry["count"] = e.count;
    entry["text"] = e.text;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace mirelune
