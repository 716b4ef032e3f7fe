#pragma once
// The confirmed move batch, its undo journal and undo. Batches and undos take turns in call
// order. Each writes its plan to a write-ahead record before the first photo moves and marks
// every move in it, so after a crash at any instant recovery (at start and before every batch
// or undo) finishes or rolls back each photo and brings the journal and the register in line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/event_hub.hpp"
#include "common/image_files.hpp"
#include "common/json.hpp"
#include "common/refusal.hpp"
#include "filing/batch_history.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

struct JournalPlan;
class MoveJournal;

// 1234567 gives "1.234.567"; a minus sign stays in front.
std::string format_int_nl(long long value);

// Turns in call order: a ticket taken when the work is asked for, served one at a time.
class TurnQueue {
 public:
  using Ticket = std::uint64_t;
  Ticket take();
  // Blocks until it is this ticket's turn: true. False when the queue is closed first; the
  // ticket is then given up and later turns do not wait for it.
  bool wait(Ticket ticket);
  void finish();  // ends the turn being served
  // Gives up a ticket whose turn has not come; later turns do not wait for it.
  void abandon(Ticket ticket);
  // The work is stopping: every wait whose turn has not come returns false, now and later.
  // A flag of its own rather than the waiter's stop token: see docs/threads.md.
  void close();
  // Waits until no turn is being served or waiting; false on time-out.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  void skip_abandoned();
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_closed = false;
  Ticket m_next = 0;
  Ticket m_serving = 0;
  std::set<Ticket> m_abandoned;
};

struct FilingDeps {
  std::shared_ptr<FileSystem> fs;
  EventHub* events = nullptr;
  // The destination folder rule with the options in force now, or why there is none.
  std::function<std::expected<std::string, std::string>(
      const std::string& parent_folder, const std::string& category, const std::string& src_path)>
      compute_dest_dir;
  // The inbox folders now listed. When set, only photos directly in one of them are moved, and
  // only with that folder's parent: the page's items are not trusted.
  std::function<std::vector<std::string>()> inbox_folders;
  // The formats switched on beside the five; only those five without it.
  std::function<PhotoFormats()> photo_formats;
  // undo.json; the write-ahead record lies beside it.
  std::string undo_path;
  // The processed-names register.
  std::function<std::set<std::string>()> load_processed;
  std::function<void(const std::set<std::string>&)> save_processed;
  // The files the register may be written to: a kill while saving one leaves a temporary file
  // beside it, which recovery removes.
  std::function<std::vector<std::string>()> register_files;
  // The batch statistics of the snapshot.
  std::function<void(long long processed, long long tokens)> set_stats;
  // The number of items of the batch that were not moved, so the page can say so.
  std::function<void(long long failed)> set_failed;
  // How many batches the history keeps (kDefaultHistoryBatches when unset or 0).
  std::function<std::size_t()> history_batches;
  // The time a batch is recorded with, UTC ISO 8601 (the system clock when unset).
  std::function<std::string()> now;
};

// The outcome of putting back photos of a batch in the history.
struct HistoryUndoResult {
  struct Failed {
    std::string original, now, reason;
  };
  std::vector<std::string> restored;  // originals
  std::vector<Failed> failed;
  std::optional<Refusal> refused;  // why nothing was tried, when nothing was
  json to_json(const std::string& id) const;
};

class Filing {
 public:
  explicit Filing(FilingDeps deps);

  // Moves the items one by one. Stops early (after the photo in hand) only when `stop` is
  // requested, the process is closing or the record can no longer be marked. Does not start
  // when the record cannot be written: no batch without undo.
  void _do_move(const json& items, std::stop_token stop = {});
  // Replaces undo.json; false when it could not be written.
  bool _save_undo_data(const json& entries);
  // Puts back the photos of the last journalled batch; logs what happened. Answers how many
  // photos it tried and could not put back.
  long long undo();
  // Finishes or rolls back a batch or undo that a crash interrupted; logs one line when there
  // was one. False when its record could not be settled (nothing may move then).
  bool recover();

  // Puts back the photos of batch `id` of the history whose original paths are listed (all that
  // were not put back yet when the list is empty). A photo goes back only when it is still the
  // one the batch left and its original name is free; every other one gets its reason and the
  // rest go ahead. Pushes historyUndoProgress as it goes.
  HistoryUndoResult undo_moves(const std::string& id, const std::vector<std::string>& originals);
  BatchHistory& history() { return *m_history; }

  std::string journal_path() const;

  TurnQueue& turns() { return m_turns; }
  // The process is closing: the batch in hand finishes its photo and writes its journal, the
  // waiting ones do not start. Waits for that, up to `limit`.
  void close(std::chrono::milliseconds limit);
  bool closing() const { return m_closing.load(); }

 private:
  bool finish_batch(MoveJournal& record, const JournalPlan& plan, const std::vector<bool>& done,
                    const std::vector<std::vector<std::string>>& folders);
  bool finish_undo(MoveJournal& record, const JournalPlan& plan, const std::vector<bool>& done,
                   const std::vector<bool>& attempted);
  bool finish_history_undo(MoveJournal& record, const JournalPlan& plan,
                           const std::vector<bool>& done);
  bool recover_record();
  // Removes the temporary files that a kill left beside the files batches and undos write.
  void remove_stale_temps();
  // Opens the history once; a settings folder without one starts one, from undo.json if any.
  void open_history();
  void start_history();
  std::size_t history_keep() const;

  FilingDeps m_deps;
  std::unique_ptr<BatchHistory> m_history;
  bool m_history_missing = false;  // no usable file yet: started at the next recovery
  TurnQueue m_turns;
  std::atomic<bool> m_closing{false};
};

}  // namespace mirelune
