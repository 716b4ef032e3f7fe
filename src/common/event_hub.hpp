#pragma once
// The event queue and the activity log. Each has its own small mutex; the queue's
// mutex is always the innermost lock, held only for one append or one copy-and-empty.
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace mirelune {

// What a "progress" event is about, for the page to read instead of matching the label.
enum class ProgressPhase { analyze, move };

// The payload of a "progress" event: {"value", "total", "label", "phase"}.
json progress_payload(std::size_t value, std::size_t total, std::string label, ProgressPhase phase);

class EventHub {
 public:
  // Appends {"event": name, "data": data}. Payloads are built before the call.
  void push(std::string name, json data);
  // All queued records, oldest first; the queue is empty afterwards.
  json poll();
  // Appends [message, kind] to the activity log and pushes the matching "log" event.
  void log(std::string message, std::string kind = "info");
  // The whole activity log of this run as [message, kind] pairs, oldest first.
  json log_entries() const;

 private:
  std::mutex m_queue_mutex;
  std::vector<json> m_queue;
  mutable std::mutex m_log_mutex;
  std::vector<std::pair<std::string, std::string>> m_log;
};

}  // namespace mirelune
