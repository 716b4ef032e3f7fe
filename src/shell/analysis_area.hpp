#pragma once
// The classification's methods: start_analyze, cancel_analyze, and re-asking it for selected
// review items (rename_selection), all with the one classifier.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>

namespace mirelune {

class AccountService;
class AnalysisRun;
class BackgroundWork;
class Classifier;
class DestinationNamer;
class EventHub;
class FileSystem;
class ImagePreparer;
class Library;
class MethodTable;
class ProcessedRegister;
class ReviewKeeper;
class SessionKeeper;
struct Busy;

class AnalysisArea {
 public:
  struct Deps {
    EventHub& events;
    FileSystem& files;
    std::function<std::tm()> local_now;  // the timestamp names' clock
    const Library& library;
    ProcessedRegister& processed;
    Busy& busy;  // sets its analysis flag; refuses while a batch runs
    BackgroundWork& work;
    SessionKeeper& session;        // the access token of each request, kept renewed
    ReviewKeeper& reviews;         // a new run replaces any earlier review
    const ImagePreparer& imaging;  // an unavailable one sends photos as they are, without dates
    AccountService* account;       // null: account client unavailable
  };
  AnalysisArea(MethodTable& methods, Deps deps);
  ~AnalysisArea();
  AnalysisArea(const AnalysisArea&) = delete;
  AnalysisArea& operator=(const AnalysisArea&) = delete;

 private:
  // Asked to stop by the run's own start_analyze and cancel_analyze only.
  std::atomic<bool> m_cancel{false};
  std::shared_ptr<const Classifier> m_classifier;
  std::unique_ptr<AnalysisRun> m_run;
  std::unique_ptr<DestinationNamer> m_namer;
};

}  // namespace mirelune
