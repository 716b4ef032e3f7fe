#include "analysis/analysis_run.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "analysis/confidence.hpp"
#include "analysis/task_pool.hpp"
#include "analysis/upload_prefetch.hpp"
#include "common/counted.hpp"
#include "common/event_hub.hpp"
#include "common/file_error_text.hpp"
#include "common/fs_util.hpp"
#include "common/image_files.hpp"
#include "common/paths.hpp"
#include "common/refusal.hpp"
#include "common/system_error_text.hpp"
#include "common/text.hpp"
#include "imaging/decode_budget.hpp"
#include "library/library.hpp"
#include "platform/cores.hpp"
#include "platform/crypto.hpp"
#include "platform/file_system.hpp"
#include "platform/memory.hpp"

namespace mirelune {

namespace {

// Entry names of one folder, sorted by code point (byte order of UTF-8); a folder that
// cannot be listed gives nothing.
std::vector<std::string> list_names(FileSystem& fs, const std::string& folder) {
  auto names = list_entry_names(fs, folder);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

json message_payload(const char* message) {
  json p = json::object();
  p["message"] = message;
  return p;
}

}  // namespace

struct AnalysisRun::Photo {
  std::string folder;
  std::string filename;
};

struct AnalysisRun::Task {
  std::string filename;
  std::string src_path;
  std::string parent_folder;
};

struct AnalysisRun::RawResult {
  std::string filename;
  std::string src_path;
  std::string parent_folder;
  std::string category;
  std::string creative_name;
  json tokens_used;
  std::optional<double> confidence;
};

// The photos of the selected folders, in order, and why the scan left out the others it found.
struct AnalysisRun::Scan {
  std::vector<Photo> found;
  // Counted with the failures once the classification's are.
  std::vector<ClassifyError> failures;
};

AnalysisRun::Scan AnalysisRun::scan_folders(const std::vector<std::string>& folders) {
  EventHub& events = m_deps.events;
  const PhotoFormats formats = m_deps.library.photo_formats();
  Scan scan;
  std::vector<ClassifyError>& scan_failures = scan.failures;
  for (const auto& folder : folders) {
    LeftOutFiles left_out;
    for (auto& name : list_names(m_deps.files, folder)) {
      if (!is_image_file(name, formats)) {
        if (std::string ext = left_out_extension(name, formats); !ext.empty()) ++left_out[ext];
        continue;
      }
      if (!is_valid_utf8(name)) {
        // Such a name cannot reach the page, nor come back from it. Still a photo of the folder
        // the page counts, so the review counts it as failed.
        scan_failures.emplace_back(
            "de bestandsnaam bevat ongeldige tekens; geef het bestand een andere naam");
        events.log(
            fmt::format("Fout bij {}: {}", sanitize_utf8(name), scan_failures.back().message),
            "error", scan_failures.back().message);
        continue;
      }
      // A link is never sent nor moved: see kLinkLeftOut.
      if (FileStatus st;
          m_deps.files.status(join_path(folder, name), false, st) == FileError::none &&
          st.type == FileType::link) {
        scan_failures.emplace_back(std::string(kLinkLeftOut));
        events.log(fmt::format("Fout bij {}: {}", name, kLinkLeftOut), "error",
                   std::string(kLinkLeftOut));
        continue;
      }
      scan.found.push_back({folder, std::move(name)});
    }
    // Not counted anywhere, but said: a folder of 500 files showing 497 photos needs a reason.
    if (std::string text = left_out_text(left_out); !text.empty())
      events.log(fmt::format("{}: {}", sanitize_utf8(folder), text), "info");
  }
  return scan;
}

// One classification of the selected photos on the run's own pool, with the upload images
// prepared ahead when the classifier comes in two stages. The workers share the counts here.
class AnalysisRun::ClassifyPass {
 public:
  // total: the photos the progress counts, those passed over included.
  ClassifyPass(AnalysisRun& run, const std::vector<Task>& tasks,
               const std::vector<std::string>& categories, std::size_t total, std::stop_token stop)
      : m_run(run),
        m_tasks(tasks),
        m_categories(categories),
        m_total(total),
        m_stop(std::move(stop)) {}

  // The results in order of completion, or nothing when the run was cancelled.
  std::optional<std::vector<RawResult>> run();
  bool given_up() const { return m_given_up.load(); }
  // What the photos that made the run give up failed with.
  FailureCause streak_cause() const { return m_streak_cause; }

 private:
  bool cancelled() const { return m_run.m_deps.cancel_flag.load() || m_stop.stop_requested(); }
  // Also ends the requests under way, which would otherwise wait for their time-out.
  bool stopped() const { return cancelled() || m_given_up.load(); }
  void start_prefetch();
  std::optional<RawResult> classify(std::size_t index);
  void count_failure(const ClassifyError& error);

  // The decoders' memory stays with the process from one photo to the next, until the pass ends.
  DecodeBudget::KeepBlocks m_keep{DecodeBudget::shared()};
  AnalysisRun& m_run;
  const std::vector<Task>& m_tasks;
  const std::vector<std::string>& m_categories;
  const std::size_t m_total;
  std::stop_token m_stop;
  std::optional<UploadPrefetch> m_prefetch;
  std::mutex m_mutex;  // the counts below and the run's failure tally
  std::size_t m_done = 0;
  // The cause that the last photos failed with, one after another, in the order they ended,
  // and how many.
  FailureCause m_streak_cause = FailureCause::other;
  std::size_t m_streak = 0;
  std::atomic<bool> m_given_up{false};
};

void AnalysisRun::ClassifyPass::start_prefetch() {
  if (!m_run.m_deps.stages) return;
  std::vector<std::string> paths;
  paths.reserve(m_tasks.size());
  for (const auto& task : m_tasks) paths.push_back(task.src_path);
  auto heavy = [&files = m_run.m_deps.files](const std::string& path) {
    FileStatus status;
    return files.status(path, true, status) == FileError::none && status.size >= kHeavyBytes;
  };
  m_prefetch.emplace(
      std::move(paths), m_run.m_deps.stages.prepare, prepare_threads(), kPrepareAhead,
      [this] { return stopped(); }, heavy, kHeavyAhead);
}

std::optional<std::vector<AnalysisRun::RawResult>> AnalysisRun::ClassifyPass::run() {
  start_prefetch();
  std::vector<RawResult> raw;
  TaskPool<std::optional<RawResult>> pool(kWorkers);
  for (std::size_t index = 0; index < m_tasks.size(); ++index)
    pool.submit([this, index] { return classify(index); });
  while (auto completed = pool.next_completed()) {
    if (cancelled()) {
      pool.cancel_pending();
      pool.wait_idle();
      return std::nullopt;
    }
    // The server is out of reach: the rest would only fail the same way, one by one.
    if (m_given_up.load()) pool.cancel_pending();
    if (*completed) raw.push_back(std::move(**completed));
  }
  return raw;
}

std::optional<AnalysisRun::RawResult> AnalysisRun::ClassifyPass::classify(std::size_t index) {
  const Task& task = m_tasks[index];
  if (stopped()) return std::nullopt;
  const AnalysisDeps& deps = m_run.m_deps;
  std::expected<ClassificationResult, ClassifyError> result;
  try {
    result = m_prefetch ? deps.stages.send(m_prefetch->take(index), m_categories,
                                           [this] { return stopped(); })
                        : deps.classify(task.src_path, m_categories);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string("onverwachte fout (") + e.what() + ")");
  } catch (...) {
    result = std::unexpected(std::string("onverwachte fout"));
  }
  if (!result) {
    // Ended by the run itself: the photo was not tried to the end, and did not fail.
    if (result.error().cause == FailureCause::cancelled && stopped()) return std::nullopt;
    // Lines of one cause say the same; their group lets the page fold them into one.
    deps.events.log(
        fmt::format("Fout bij {}: {}", task.filename, sanitize_utf8(result.error().message)),
        "error", failure_reason(result.error()));
    count_failure(result.error());
    return std::nullopt;
  }
  {
    std::lock_guard lock(m_mutex);
    m_streak = 0;
    ++m_done;
    deps.events.push(
        "progress",
        progress_payload(m_done, m_total, fmt::format("{}/{} geanalyseerd", m_done, m_total),
                         ProgressPhase::analyze));
  }
  return RawResult{task.filename,         task.src_path,       task.parent_folder, result->category,
                   result->creative_name, result->tokens_used, result->confidence};
}

void AnalysisRun::ClassifyPass::count_failure(const ClassifyError& error) {
  const FailureCause cause = error.cause;
  std::lock_guard lock(m_mutex);
  m_run.m_failures.add(error);
  if (cause != FailureCause::timed_out && cause != FailureCause::unreachable &&
      cause != FailureCause::unreachable_here) {
    m_streak = 0;
  } else {
    m_streak = cause == m_streak_cause ? m_streak + 1 : 1;
    m_streak_cause = cause;
    if (m_streak >= kGiveUpAfter) m_given_up.store(true);
  }
}

std::expected<std::string, std::string> _file_hash(FileSystem& fs, const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  if (FileError e = fs.open_read(path, file); e != FileError::none)
    return std::unexpected(file_error_text(e));
  Md5 md5;
  std::vector<char> piece(65536);
  for (;;) {
    std::size_t got = 0;
    if (FileError e = file->read(piece.data(), piece.size(), got); e != FileError::none)
      return std::unexpected(file_error_text(e));
    if (got == 0) break;
    md5.update(std::string_view(piece.data(), got));
  }
  auto hex = md5.finish_hex();
  if (!hex) return std::unexpected(crypto_error_text(hex.error()));
  return std::move(*hex);
}

std::size_t AnalysisRun::prepare_threads() {
  // At least two even on one core: a photo waiting on its file then leaves the core to another.
  return compute_threads(2, kMaxPrepareThreads);
}

AnalysisRun::AnalysisRun(AnalysisDeps deps)
    : m_deps(std::move(deps)), m_namer(m_deps.files, m_deps.library, m_deps.imaging, m_deps.now) {}

json AnalysisRun::start_analyze() {
  auto refuse = [](const char* text) { return refusal_answer(Refusal(text)); };
  if (m_deps.running.load() || m_deps.batch_running.load()) return refuse("Al bezig");
  std::vector<std::string> folders = m_deps.library.selected_listed_folders();
  if (folders.empty()) return refuse("Geen inbox-mappen geselecteerd");
  if (m_deps.library.categories().empty()) return refuse("Geen categorieën ingesteld");
  // Only the caller that turns the flag from false to true starts a run.
  bool expected = false;
  if (!m_deps.running.compare_exchange_strong(expected, true)) return refuse("Al bezig");
  m_deps.cancel_flag.store(false);
  try {
    m_deps.spawn(
        [this, folders = std::move(folders)](std::stop_token stop) { run_thread(folders, stop); });
  } catch (...) {
    m_deps.running.store(false);
    throw;
  }
  json answer = json::object();
  answer["started"] = true;
  return answer;
}

void AnalysisRun::cancel_analyze() {
  m_deps.cancel_flag.store(true);
}

void AnalysisRun::run_thread(const std::vector<std::string>& folders, std::stop_token stop) {
  struct ClearRunning {
    std::atomic<bool>& flag;
    ~ClearRunning() { flag.store(false); }
  } clear_last{m_deps.running};
  try {
    const std::vector<std::string> categories = m_deps.library.categories();
    auto items = _do_analyze(folders, categories, stop);
    // A run decodes hundreds of photos on many threads; what they freed goes back now.
    return_free_memory();
    // The window has closed: the process is ending and nobody waits for an outcome.
    if (stop.stop_requested()) return;
    if (!items) {
      m_deps.events.push("analyzeError", message_payload("Geannuleerd"));
    } else if (!items->empty()) {
      json payload = json::object();
      payload["results"] = json::array();
      for (auto& item : *items) payload["results"].push_back(std::move(item));
      payload["skipped"] = m_skipped_processed;
      payload["failed"] = m_failures.total();
      payload["causes"] = m_failures.counted();
      payload["duplicates"] = m_skipped_duplicates;
      m_deps.events.push("reviewReady", std::move(payload));
    } else {
      // The folders did hold photos when all of them were passed over: the page says why.
      json payload = message_payload("Geen foto's gevonden");
      if (m_skipped_processed) payload["skipped"] = m_skipped_processed;
      if (m_skipped_duplicates) payload["duplicates"] = m_skipped_duplicates;
      m_deps.events.push("analyzeError", std::move(payload));
    }
  } catch (...) {
    // An unexpected fault ends the run without an outcome; the flag is still cleared.
  }
}

std::optional<std::vector<json>> AnalysisRun::_do_analyze(
    const std::vector<std::string>& folders, const std::vector<std::string>& categories,
    std::stop_token stop) {
  EventHub& events = m_deps.events;
  m_skipped_processed = 0;
  m_skipped_duplicates = 0;
  m_failures = {};
  Scan scan = scan_folders(folders);
  if (scan.found.empty()) {
    events.log("Geen foto's gevonden in de geselecteerde mappen.", "info");
    return std::vector<json>{};
  }
  events.push("progress", progress_payload(0, scan.found.size(), "Foto's analyseren...",
                                           ProgressPhase::analyze));
  const std::vector<Task> tasks = select_tasks(scan.found);
  if (tasks.empty()) return std::vector<json>{};

  ClassifyPass pass(*this, tasks, categories, scan.found.size(), std::move(stop));
  std::optional<std::vector<RawResult>> raw = pass.run();
  if (!raw) return std::nullopt;
  report_failures(pass, tasks.size(), raw->size(), scan.failures.size());
  // Counted among the causes only now: the closing line speaks of the classification.
  for (const ClassifyError& why : scan.failures) m_failures.add(why);
  return name_results(*raw);
}

std::vector<AnalysisRun::Task> AnalysisRun::select_tasks(const std::vector<Photo>& found) {
  EventHub& events = m_deps.events;
  const bool allow_reprocessing = m_deps.library.option_on("allow_reprocessing");
  const bool detect_duplicates = m_deps.library.option_on("detect_duplicates");
  std::set<std::string> processed;
  if (!allow_reprocessing && m_deps.load_processed_names) processed = m_deps.load_processed_names();

  std::vector<Task> tasks;
  std::map<std::string, std::string> seen_digests;
  for (const auto& photo : found) {
    std::string src_path = join_path(photo.folder, photo.filename);
    if (!allow_reprocessing && processed.contains(photo.filename)) {
      events.log("Al verwerkt, overgeslagen: " + photo.filename, "info", "Al verwerkt");
      ++m_skipped_processed;
      continue;
    }
    if (detect_duplicates) {
      if (auto digest = _file_hash(m_deps.files, src_path)) {
        auto [it, fresh] = seen_digests.try_emplace(*digest, photo.filename);
        if (!fresh) {
          events.log(fmt::format("Duplicaat: {} (zelfde als {})", photo.filename, it->second),
                     "info");
          ++m_skipped_duplicates;
          continue;
        }
      }
    }
    tasks.push_back({photo.filename, std::move(src_path), parent_folder(photo.folder)});
  }
  return tasks;
}

void AnalysisRun::report_failures(const ClassifyPass& pass, std::size_t tried,
                                  std::size_t classified, std::size_t scan_failed) {
  EventHub& events = m_deps.events;
  // The photos not tried count with the failed ones, so the review adds up to the folder.
  const std::size_t untried = tried - classified - m_failures.total();
  const std::size_t failed = m_failures.total() + scan_failed;
  const FailureCause streak_cause = pass.streak_cause();
  if (pass.given_up() && untried > 0) {
    events.log(fmt::format("Analyse gestopt na {} mislukte foto's op rij: {} {} niet "
                           "geprobeerd.",
                           kGiveUpAfter, failure_cause_text(streak_cause),
                           counted(static_cast<long long>(untried), "foto is", "foto's zijn")),
               "error");
    m_failures.add(ClassifyError(fmt::format("niet geprobeerd, want de analyse stopte na {} "
                                             "mislukte foto's op rij: {}",
                                             kGiveUpAfter, failure_cause_text(streak_cause))),
                   untried);
  } else if (const auto cause = m_failures.shared_cause(); cause && classified == 0) {
    // Every photo failed: one line that says why, so the outcome is not just "nothing found".
    events.log("Geen enkele foto kon worden geanalyseerd: " +
                   failure_cause_text(*cause, m_failures.total()),
               "error");
  } else if (cause) {
    // Some failed: without this line the review just looks like a smaller inbox.
    events.log(
        fmt::format("{} van de {} foto's {} niet worden geanalyseerd: {}", failed,
                    failed + classified, agreeing(static_cast<long long>(failed), "kon", "konden"),
                    failure_cause_text(*cause, m_failures.total())),
        "error");
  }
}

std::vector<json> AnalysisRun::name_results(const std::vector<RawResult>& raw) {
  TakenNames taken(m_deps.files);
  std::vector<json> items;
  for (const auto& r : raw) {
    const std::string ext = to_lower_ascii(file_extension(r.filename));
    std::string new_name = m_namer._resolve_unique_dest_name(
        r.src_path, r.category, r.creative_name, ext, r.parent_folder, taken);
    taken.insert(new_name);
    json item = json::object();
    item["filename"] = r.filename;
    item["src_path"] = r.src_path;
    item["parent_folder"] = r.parent_folder;
    item["category"] = r.category;
    item["new_name"] = std::move(new_name);
    item["tokens_used"] = r.tokens_used;
    mark_confidence(item, r.confidence);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace mirelune
