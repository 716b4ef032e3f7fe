#pragma once
// The confirmed move batch, its undo journal and undo. Batches and undos take turns in call
// order; the journal and the register are written as a batch goes, so a crash or a closed
// window loses at most the moves of the last moment from the journal, never a photo.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "common/event_hub.hpp"
#include "common/json.hpp"
#include "platform/file_ops.hpp"

namespace mirelune {

// 1234567 gives "1.234.567"; a minus sign stays in front.
std::string format_int_nl(long long value);

// True for one plain name of a folder entry: not empty, not "." or "..", without "/", "\" or
// NUL. Names from the page that fail this could leave their destination folder.
bool is_plain_name(const std::string& name);

// Turns in call order: a ticket taken when the work is asked for, served one at a time.
class TurnQueue {
 public:
  using Ticket = std::uint64_t;
  Ticket take();
  // Blocks until it is this ticket's turn: true. False when stop is requested first; the
  // ticket is then given up and later turns do not wait for it.
  bool wait(Ticket ticket, std::stop_token stop = {});
  void finish();  // ends the turn being served
  // Gives up a ticket whose turn has not come; later turns do not wait for it.
  void abandon(Ticket ticket);
  // Waits until no turn is being served or waiting; false on time-out.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  void skip_abandoned();
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  Ticket m_next = 0;
  Ticket m_serving = 0;
  std::set<Ticket> m_abandoned;
};

struct FilingDeps {
  std::shared_ptr<FileOps> ops;
  EventHub* events = nullptr;
  // The destination folder rule with the options in force now.
  std::function<std::string(const std::string& parent_folder, const std::string& category,
                            const std::string& src_path)>
      compute_dest_dir;
  std::string undo_path;
  // Atomic replace of a JSON file (folder created); never reports failure.
  std::function<void(const std::string& path, const json& value)> save_json;
  // The processed-names register.
  std::function<std::set<std::string>()> load_processed;
  std::function<void(const std::set<std::string>&)> save_processed;
  // The batch statistics of the snapshot.
  std::function<void(long long processed, long long tokens)> set_stats;
  // How far the journal may lag behind the moves.
  std::chrono::milliseconds journal_interval{1000};
  std::size_t journal_every = 100;
};

class Filing {
 public:
  explicit Filing(FilingDeps deps);

  // Moves the items one by one, journalling and registering as it goes. Stops early (after the
  // photo in hand) only when `stop` is requested or the process is closing.
  void _do_move(const json& items, std::stop_token stop = {});
  void _save_undo_data(const json& entries);
  // Puts back the photos of the last journalled batch; logs what happened.
  void undo();

  TurnQueue& turns() { return m_turns; }
  // The process is closing: the batch in hand finishes its photo and writes its journal, the
  // waiting ones do not start. Waits for that, up to `limit`.
  void close(std::chrono::milliseconds limit);
  bool closing() const { return m_closing.load(); }

 private:
  struct Progress;
  void flush(Progress& p);

  FilingDeps m_deps;
  TurnQueue m_turns;
  std::atomic<bool> m_closing{false};
};

}  // namespace mirelune
