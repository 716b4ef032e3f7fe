#pragma once
// The event queue and the activity log. Each has its own small mutex; the queue's
// mutex is always the innermost lock, held only for one append or one copy of pointers.
//
// Every page that polls has its own cursor on one bounded queue, so two pages (two browser
// tabs, or a page and its reload) each get every event. A record leaves the queue once every
// page that still polls has had it; a page silent for a minute no longer holds records back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
  // Records kept for pages that have not polled yet; beyond it the oldest go.
  static constexpr std::size_t kMaxQueued = 20000;
  static constexpr std::size_t kMaxPages = 64;
  static constexpr std::chrono::seconds kForgetPageAfter{60};
  // Activity-log lines kept: the newest, behind one line that counts the older ones dropped. A
  // run of 20,000 photos with a line each keeps the program's memory flat and `get_log`'s
  // answer some 300 KB, where every line of it made one answer megabytes per call.
  static constexpr std::size_t kMaxLogEntries = 5000;

  // Appends {"event": name, "data": data} for every page. Payloads are built before the call.
  void push(std::string name, json data);
  // The same for one page only (its own start-up state); "" means every page.
  void push_to(const std::string& page, std::string name, json data);
  // The records this page has not had yet, oldest first. A reloaded page keeps its id (the
  // bridge scripts keep it for the tab), so it gets what it had not fetched before the reload.
  // A page new to the queue starts where the page that polled last stands; the first page of
  // all gets everything queued. "" is a page like any other.
  json poll(const std::string& page = "");
  // Makes a page known before its first poll (when it has loaded), so that records addressed
  // to it from then on wait for it.
  void join(const std::string& page);
  // How many records have been pushed so far, and a wait until more than `seen` have been,
  // false after `limit`: a waiter takes the count, polls, then waits for what came after it.
  std::uint64_t pushed();
  bool wait_pushed_beyond(std::uint64_t seen, std::chrono::milliseconds limit);
  // Appends [message, kind] to the activity log and pushes the matching "log" event. Lines that
  // say the same about different photos share a group (the reason without the photo's name),
  // so the page can fold a run of them into one: the entry and the event then carry it too.
  void log(std::string message, std::string kind = "info", std::string group = "");
  // The activity log of this run as [message, kind] or [message, kind, group], oldest first:
  // the newest kMaxLogEntries, after one "info" line that counts the older ones when any were
  // dropped.
  json log_entries() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    std::uint64_t seq;
    std::string page;  // "" for every page
    std::shared_ptr<json> record;
    // Given to a poll already, which may still be copying it outside the lock.
    bool handed = false;
  };
  struct Cursor {
    std::uint64_t next;  // seq of the first record not yet delivered
    Clock::time_point seen;
  };
  void append(std::string page, std::string name, json data);
  Cursor& cursor_locked(const std::string& page, Clock::time_point now);
  void trim_locked();

  std::mutex m_queue_mutex;
  std::condition_variable m_pushed;  // on m_queue_mutex
  std::deque<Record> m_queue;
  std::uint64_t m_next_seq = 0;
  std::map<std::string, Cursor, std::less<>> m_pages;
  mutable std::mutex m_log_mutex;
  struct LogEntry {
    std::string message, kind, group;
  };
  std::deque<LogEntry> m_log;
  std::size_t m_log_dropped = 0;
};

}  // namespace mirelune
