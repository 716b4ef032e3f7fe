#pragma once
// The filing's methods: confirm_review (a move batch in the background), check_destinations
// and undo. Batches and undo take turns in call order; closing the window lets
// the batch in hand finish its photo and write its journal.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace mirelune {

class BackgroundWork;
class BatchFigures;
class DestinationNamer;
class EventHub;
class FileSystem;
class Filing;
class ImagePreparer;
class Library;
class MethodTable;
class ProcessedRegister;
class ReviewKeeper;
class StateSnapshot;
struct AppPaths;
struct Busy;

class FilingArea {
 public:
  struct Deps {
    const AppPaths& paths;
    std::shared_ptr<FileSystem> files;   // the photos, the journal and the history
    std::function<std::tm()> local_now;  // the timestamp names' clock
    // The wall clock a batch is recorded with.
    std::function<std::chrono::system_clock::time_point()> now;
    EventHub& events;
    const Library& library;
    ProcessedRegister& processed;
    Busy& busy;             // sets its batch flag while a batch is asked for and not ended
    BatchFigures& figures;  // the last batch's figures, for the snapshot
    BackgroundWork& work;
    const StateSnapshot& snapshot;
    ReviewKeeper& reviews;         // a confirmed review is not offered again
    const ImagePreparer* imaging;  // null: imaging unavailable
  };
  // Settles a batch or undo that a crash cut off before anything else can move a photo.
  FilingArea(MethodTable& methods, Deps deps);
  ~FilingArea();
  FilingArea(const FilingArea&) = delete;
  FilingArea& operator=(const FilingArea&) = delete;

 private:
  struct PendingBatches;
  struct QueuedBatch;

  // Settles a batch or undo that a crash cut off, in its own turn.
  void recover();
  // confirm_review and check_destinations.
  void add_batch_methods(MethodTable& methods, ReviewKeeper& review_keeper);
  // undo, get_history and undo_moves.
  void add_undo_methods(MethodTable& methods);

  EventHub& m_events;
  Busy& m_busy;
  BatchFigures& m_figures;
  BackgroundWork& m_work;
  const StateSnapshot& m_snapshot;
  std::shared_ptr<FileSystem> m_files;
  std::string m_undo_path;
  std::shared_ptr<DestinationNamer> m_namer;
  std::shared_ptr<Filing> m_filing;
  std::shared_ptr<PendingBatches> m_pending;
};

}  // namespace mirelune
