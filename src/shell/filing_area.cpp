#include "shell/filing_area.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/app_paths.hpp"
#include "common/event_hub.hpp"
#include "filing/move_batch.hpp"
#include "filing/naming.hpp"
#include "filing/review_keeper.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "shell/background_work.hpp"
#include "shell/batch_figures.hpp"
#include "shell/busy.hpp"
#include "shell/method_table.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {

// Batches asked for and not yet ended; the busy flag stays set while there is one.
struct FilingArea::PendingBatches {
  std::mutex mutex;
  int count = 0;
};

// One confirmed batch from the call to the end of its thread. Should the thread never run (the
// bridge is already shutting down), its turn is given up, so nothing waits for it.
struct FilingArea::QueuedBatch {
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
  QueuedBatch(const QueuedBatch&) = delete;
  QueuedBatch& operator=(const QueuedBatch&) = delete;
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

namespace {

// Closing the window waits this long for the photo in hand and the journal.
constexpr std::chrono::milliseconds kCloseLimit{1800};

// What the filing needs of the rest of the program, from the area's own dependencies.
FilingDeps filing_deps(const FilingArea::Deps& deps, std::shared_ptr<DestinationNamer> namer) {
  FilingDeps fd;
  fd.fs = deps.files;
  fd.events = &deps.events;
  fd.inbox_folders = [library = &deps.library] { return library->inbox_folders(); };
  fd.photo_formats = [library = &deps.library] { return library->photo_formats(); };
  fd.compute_dest_dir = [namer = std::move(namer)](const std::string& parent,
                                                   const std::string& category,
                                                   const std::string& src) {
    return namer->destination_folder(parent, category, src);
  };
  fd.undo_path = deps.paths.undo_path;
  fd.load_processed = [processed = &deps.processed] { return processed->load(); };
  fd.save_processed = [processed = &deps.processed](const std::set<std::string>& names) {
    processed->save(names);
  };
  fd.register_files = [paths = deps.paths] {
    std::vector<std::string> files{paths.processed_path};
    if (!paths.processed_fallback_path.empty()) files.push_back(paths.processed_fallback_path);
    return files;
  };
  fd.set_stats = [figures = &deps.figures](long long processed, long long tokens) {
    figures->set(processed, tokens);
  };
  fd.set_failed = [figures = &deps.figures](long long failed) { figures->set_failed(failed); };
  fd.history_batches = [library = &deps.library]() -> std::size_t {
    json keep = library->setting("history_keep_batches");
    if (!keep.is_number_unsigned()) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(keep.get<std::uint64_t>(), 10000));
  };
  if (deps.now)
    fd.now = [now = deps.now] {
      return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(now()));
    };
  return fd;
}

}  // namespace

FilingArea::FilingArea(MethodTable& methods, Deps deps)
    : m_events(deps.events),
      m_busy(deps.busy),
      m_figures(deps.figures),
      m_work(deps.work),
      m_snapshot(deps.snapshot),
      m_files(deps.files),
      m_undo_path(deps.paths.undo_path),
      m_namer(std::make_shared<DestinationNamer>(*deps.files, deps.library, deps.imaging,
                                                 deps.local_now)),
      m_pending(std::make_shared<PendingBatches>()) {
  m_filing = std::make_shared<Filing>(filing_deps(deps, m_namer));
  recover();
  add_batch_methods(methods, deps.reviews);
  add_undo_methods(methods);
  m_work.add_exit_hook([filing = m_filing] { filing->close(kCloseLimit); });
  m_work.add_stop_hook([filing = m_filing] { filing->turns().close(); });
}

void FilingArea::recover() {
  const TurnQueue::Ticket ticket = m_filing->turns().take();
  m_filing->turns().wait(ticket);
  try {
    m_filing->recover();
  } catch (const std::exception& e) {
    m_events.log(std::string("Fout bij herstel: ") + e.what(), "error");
  }
  m_filing->turns().finish();
}

void FilingArea::add_batch_methods(MethodTable& methods, ReviewKeeper& review_keeper) {
  methods.add("confirm_review", [this, reviews = &review_keeper](JsonArray list) {
    json items = list.get();
    // The review ends with its batch; should the program stop now, the journal has the rest.
    reviews->forget();
    // The ticket is taken here, in call order: a later batch or undo waits for this one.
    auto batch =
        std::make_shared<QueuedBatch>(m_filing, m_pending, m_busy.batch, m_filing->turns().take());
    m_work.spawn([this, batch, items = std::move(items)](const std::stop_token& stop) {
      batch->started = true;
      const bool my_turn = batch->filing->turns().wait(batch->ticket);
      if (my_turn && !batch->filing->closing()) {
        try {
          batch->filing->_do_move(items, stop);
        } catch (const std::exception& e) {
          m_events.log(std::string("Fout bij verplaatsen: ") + e.what(), "error");
        }
      }
      batch->end();
      json state;
      try {
        state = m_snapshot.build();
      } catch (...) {
        state = nullptr;
      }
      m_events.push("moveComplete", std::move(state));
      // The turn ends after moveComplete, so the next batch's events follow it.
      if (my_turn) batch->filing->turns().finish();
    });
    json answer = json::object();
    answer["started"] = true;
    return answer;
  });

  // Where each review item would go and whether its name is already taken there, so the page
  // can warn before the move instead of the move failing.
  methods.add("check_destinations", [this](JsonArray items) {
    json answer = json::object();
    answer["results"] = m_namer->check_destinations(items.get());
    return answer;
  });
}

void FilingArea::add_undo_methods(MethodTable& methods) {
  methods.add("undo", [this] {
    const TurnQueue::Ticket ticket = m_filing->turns().take();
    m_filing->turns().wait(ticket);
    try {
      if (!m_filing->closing()) {
        const bool had_journal = path_exists(*m_files, m_undo_path);
        const long long failed = m_filing->undo();
        // The journal is used up only by an undo that read it.
        if (had_journal && !path_exists(*m_files, m_undo_path)) m_figures.mark_undone(failed);
      }
    } catch (...) {
      m_filing->turns().finish();
      throw;
    }
    m_filing->turns().finish();
    return m_snapshot.build();
  });

  // The batches of the history, newest first; with an id, that batch alone with its moves
  // (the whole history with every move would be megabytes for the page to take in at once).
  methods.add("get_history", [this](const std::optional<std::string>& id) {
    return m_filing->history().answer(id.value_or(std::string()));
  });

  methods.add("undo_moves", [this](std::string id, JsonArray list) {
    std::vector<std::string> originals;
    for (const json& o : list) {
      if (!o.is_string()) throw ArgError("Argument 2 moet een lijst van paden zijn");
      originals.push_back(o.get<std::string>());
    }
    // Taken in call order; given up should the thread never run (the bridge shutting down).
    struct Turn {
      Turn(std::shared_ptr<Filing> f, TurnQueue::Ticket t) : filing(std::move(f)), ticket(t) {}
      ~Turn() {
        if (!started) filing->turns().abandon(ticket);
      }
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;
      std::shared_ptr<Filing> filing;
      TurnQueue::Ticket ticket;
      bool started = false;
    };
    auto turn = std::make_shared<Turn>(m_filing, m_filing->turns().take());
    m_work.spawn(
        [this, turn, id = std::move(id), originals = std::move(originals)](const std::stop_token&) {
          turn->started = true;
          Filing* filing = turn->filing.get();
          const bool my_turn = filing->turns().wait(turn->ticket);
          HistoryUndoResult result;
          if (!my_turn || filing->closing()) {
            result.refused.emplace("Het programma sluit; er is niets teruggezet.");
          } else {
            try {
              result = filing->undo_moves(id, originals);
            } catch (const std::exception& e) {
              result.refused.emplace(std::string("Fout bij terugzetten: ") + e.what());
              m_events.log(result.refused->message, "error");
            }
          }
          m_events.push("historyUndoComplete", result.to_json(id));
          if (my_turn) filing->turns().finish();
        });
    json answer = json::object();
    answer["started"] = true;
    return answer;
  });
}

FilingArea::~FilingArea() = default;

}  // namespace mirelune
