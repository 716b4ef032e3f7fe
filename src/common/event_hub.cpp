#include "common/event_hub.hpp"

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
  json record = json::object();
  record["event"] = std::move(name);
  record["data"] = std::move(data);
  std::lock_guard lock(m_queue_mutex);
  m_queue.push_back(std::move(record));
}

json EventHub::poll() {
  std::vector<json> taken;
  {
    std::lock_guard lock(m_queue_mutex);
    if (m_queue.empty()) return json::array();
    taken.swap(m_queue);
  }
  json out = json::array();
  for (auto& r : taken) out.push_back(std::move(r));
  return out;
}

void EventHub::log(std::string message, std::string kind) {
  {
    std::lock_guard lock(m_log_mutex);
    m_log.emplace_back(message, kind);
  }
  json payload = json::object();
  payload["message"] = std::move(message);
  payload["kind"] = std::move(kind);
  push("log", std::move(payload));
}

json EventHub::log_entries() const {
  std::lock_guard lock(m_log_mutex);
  json out = json::array();
  for (const auto& [message, kind] : m_log) out.push_back(json::array({message, kind}));
  return out;
}

}  // namespace mirelune
