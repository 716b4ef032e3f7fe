// Bridge methods of the filing: confirm_review, cancel_review, undo.
#include <chrono>
#include <memory>
#include <mutex>

#include "common/fs_util.hpp"
#include "common/json_file.hpp"
#include "filing/move_batch.hpp"
#include "filing/naming.hpp"
#include "library/processed_register.hpp"
#include "platform/file_system.hpp"
#include "shell/api.hpp"

namespace mirelune {
namespace {

// Batches asked for and not yet ended; `running` stays true while there is one.
struct PendingBatches {
  std::mutex mutex;
  int count = 0;
};

// One confirmed batch from the call to the end of its thread. Should the thread never run (the
// bridge is already shutting down), its turn is given up, so nothing waits for it.
struct QueuedBatch {
  QueuedBatch(std::shared_ptr<Filing> f, std::shared_ptr<PendingBatches> p,
              std::atomic<bool>& running_flag, TurnQueue::Ticket t)
      : filing(std::move(f)), pending(std::move(p)), running(running_flag), ticket(t) {
    std::lock_guard lock(pending->mutex);
    ++pending->count;
    running.store(true);
  }
  ~QueuedBatch() {
    if (started) return;
    filing->turns().abandon(ticket);
    end();
  }
  void end() {
    std::lock_guard lock(pending->mutex);
    if (--pending->count == 0) running.store(false);
  }
  std::shared_ptr<Filing> filing;
  std::shared_ptr<PendingBatches> pending;
  std::atomic<bool>& running;
  TurnQueue::Ticket ticket;
  bool started = false;
};

// Closing the window waits this long for the photo in hand and the journal.
constexpr std::chrono::milliseconds kCloseLimit{1800};

}  // namespace

void Api::register_filing_methods() {
  auto namer = std::make_shared<DestinationNamer>(library, imaging());
  FilingDeps deps;
  deps.fs = system_file_system();
  deps.events = &events;
  deps.inbox_folders = [this] { return library.inbox_folders(); };
  deps.compute_dest_dir = [namer](const std::string& parent, const std::string& category,
                                  const std::string& src) {
    return namer->destination_folder(parent, category, src);
  };
  deps.undo_path = paths().undo_path;
  deps.load_processed = [this] { return processed_register().load(); };
  deps.save_processed = [this](const std::set<std::string>& names) {
    processed_register().save(names);
  };
  deps.register_files = [this] {
    std::vector<std::string> files{paths().processed_path};
    if (!paths().processed_fallback_path.empty()) files.push_back(paths().processed_fallback_path);
    return files;
  };
  deps.set_stats = [this](long long processed, long long tokens) {
    _session_processed.store(processed);
    _session_tokens.store(tokens);
    _session_undone.store(false);
  };
  deps.set_failed = [this](long long failed) { _session_failed.store(failed); };
  auto filing = std::make_shared<Filing>(std::move(deps));
  auto pending = std::make_shared<PendingBatches>();
  // A batch or undo that a crash cut off is settled before anything else can move a photo.
  {
    const TurnQueue::Ticket ticket = filing->turns().take();
    filing->turns().wait(ticket);
    try {
      filing->recover();
    } catch (const std::exception& e) {
      _log(std::string("Fout bij herstel: ") + e.what(), "error");
    }
    filing->turns().finish();
  }

  m_methods.add("confirm_review", [this, filing, pending](JsonArray list) -> json {
    json items = list.get();
    // The ticket is taken here, in call order: a later batch or undo waits for this one.
    auto batch =
        std::make_shared<QueuedBatch>(filing, pending, batch_running, filing->turns().take());
    _cancel_flag.store(false);
    _spawn([this, batch, items = std::move(items)](std::stop_token stop) {
      batch->started = true;
      const bool my_turn = batch->filing->turns().wait(batch->ticket, stop);
      if (my_turn && !batch->filing->closing()) {
        try {
          batch->filing->_do_move(items, stop);
        } catch (const std::exception& e) {
          _log(std::string("Fout bij verplaatsen: ") + e.what(), "error");
        }
      }
      batch->end();
      json state;
      try {
        state = _build_state();
      } catch (...) {
        state = nullptr;
      }
      _push("moveComplete", std::move(state));
      // The turn ends after moveComplete, so the next batch's events follow it.
      if (my_turn) batch->filing->turns().finish();
    });
    json answer = json::object();
    answer["started"] = true;
    return answer;
  });

  // Where each review item would go and whether its name is already taken there, so the page
  // can warn before the move instead of the move failing.
  m_methods.add("check_destinations", [namer](JsonArray items) -> json {
    json answer = json::object();
    answer["results"] = namer->check_destinations(items.get());
    return answer;
  });

  m_methods.add("cancel_review", [this] {
    // Straight onto the queue: not part of the activity log.
    json payload = json::object();
    payload["message"] = "Geannuleerd";
    payload["kind"] = "info";
    _push("log", std::move(payload));
  });

  m_methods.add("undo", [this, filing] {
    const TurnQueue::Ticket ticket = filing->turns().take();
    filing->turns().wait(ticket);
    try {
      if (!filing->closing()) {
        const bool had_journal = path_exists(paths().undo_path);
        filing->undo();
        // The journal is used up only by an undo that read it.
        if (had_journal && !path_exists(paths().undo_path)) _session_undone.store(true);
      }
    } catch (...) {
      filing->turns().finish();
      throw;
    }
    filing->turns().finish();
    return _build_state();
  });

  add_exit_hook([filing] { filing->close(kCloseLimit); });
}

}  // namespace mirelune
