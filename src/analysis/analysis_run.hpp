#pragma once
// The analysis run: scan the selected inbox folders, leave out processed photos and
// duplicates, classify the rest on four workers, name the results and hand them to the page.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/classifier.hpp"
#include "analysis/failure_tally.hpp"
#include "common/json.hpp"
#include "filing/naming.hpp"

namespace mirelune {

class EventHub;
class FileSystem;
class Library;

// MD5 of the whole file as 32 lower-case hex digits, read in pieces of 65,536 bytes; the
// error is the system's description.
std::expected<std::string, std::string> _file_hash(FileSystem& fs, const std::string& path);

struct AnalysisDeps {
  EventHub& events;
  FileSystem& files;  // the inbox folders' listings and the photos
  const Library& library;
  std::atomic<bool>& running;  // the analysis run's own busy flag
  // The move batch's: no run starts beside a batch either.
  const std::atomic<bool>& batch_running;
  std::atomic<bool>& cancel_flag;  // set by cancel_analyze, cleared by start_analyze
  std::function<std::set<std::string>()> load_processed_names;
  ClassifyFn classify;
  // Starts the run's thread; the token asks it to stop without an outcome (window closed).
  std::function<void(std::function<void(std::stop_token)>)> spawn;
  const ImagePreparer* imaging = nullptr;  // for the EXIF dates of the names
  std::function<std::tm()> now = nullptr;  // local clock of the timestamp names
  // When set, the run uses these instead of classify: upload images are prepared ahead of the
  // requests on threads of their own, so the four workers spend their time in requests.
  ClassifyStages stages = {};
};

class AnalysisRun {
 public:
  static constexpr std::size_t kWorkers = 4;
  // This many photos in a row that found the server out of reach (no answer in time, or no
  // connection, the same cause each time) stop the run: two rounds of the four workers, so
  // that one unlucky moment does not, and a hanging server costs minutes, not an hour.
  static constexpr std::size_t kGiveUpAfter = 8;
  // Upload images prepared ahead of the requests: on one thread per core, up to
  // kMaxPrepareThreads, at most kPrepareAhead beyond the request that started last. The window
  // holds more than the preparers, so one slow photo does not leave the others idle and a request
  // seldom finds its image unfinished; a prepared image is only some 100 KB.
  static constexpr std::size_t kMaxPrepareThreads = 12;
  static constexpr std::size_t kPrepareAhead = 32;
  // Files of at least kHeavyBytes (5120 px wallpapers, 24-megapixel progressive photos) start as
  // far as kHeavyAhead beyond it, so their long decodes overlap the rest.
  static constexpr std::uint64_t kHeavyBytes = std::uint64_t{3} * 1024 * 1024;
  static constexpr std::size_t kHeavyAhead = 128;
  // How many threads a run prepares on, on this machine.
  static std::size_t prepare_threads();

  explicit AnalysisRun(AnalysisDeps deps);

  // {"started": true} or {"error": "Al bezig" | "Geen inbox-mappen geselecteerd" |
  // "Geen categorieën ingesteld"}.
  json start_analyze();
  void cancel_analyze();

  // The review items (possibly none), or nothing when the run was cancelled.
  std::optional<std::vector<json>> _do_analyze(const std::vector<std::string>& folders,
                                               const std::vector<std::string>& categories,
                                               std::stop_token stop = {});

 private:
  struct Photo;
  struct Task;
  struct RawResult;
  struct Scan;
  class ClassifyPass;

  void run_thread(const std::vector<std::string>& folders, std::stop_token stop);
  // The photos of the folders in order, logging the files it leaves out.
  Scan scan_folders(const std::vector<std::string>& folders);
  // The photos to classify, leaving out (and counting) those filed before and duplicates.
  std::vector<Task> select_tasks(const std::vector<Photo>& found);
  // The run's closing line about the photos that could not be classified, if any; counts the
  // photos a run that gave up did not try.
  void report_failures(const ClassifyPass& pass, std::size_t tried, std::size_t classified,
                       std::size_t scan_failed);
  // The review items, named in order of completion against the names given out so far.
  std::vector<json> name_results(const std::vector<RawResult>& raw);

  AnalysisDeps m_deps;
  DestinationNamer m_namer;
  // Photos the last run left out as already filed; written and read by the run's thread only.
  std::size_t m_skipped_processed = 0;
  std::size_t m_skipped_duplicates = 0;
  FailureTally m_failures;  // photos of the last run that could not be classified, by cause
};

}  // namespace mirelune
