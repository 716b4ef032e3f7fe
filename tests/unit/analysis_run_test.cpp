#include "analysis/analysis_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/event_hub.hpp"
#include "common/image_files.hpp"
#include "library/library.hpp"
#include "start_line.hpp"
#include "test_environment.hpp"

namespace fs = std::filesystem;
using namespace mirelune;
using namespace std::chrono_literals;

namespace {

// A classifier fake: answers from the file name, counts calls and calls in flight, and can
// hold its callers until released.
class FakeClassifier {
 public:
  std::expected<ClassificationResult, ClassifyError> classify(
      const std::string& path, const std::vector<std::string>& cats) {
    const std::string name = fs::path(path).filename().string();
    {
      std::unique_lock lock(m_mutex);
      ++calls;
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return !held; });
      --in_flight;
    }
    if (name.find("kapot") != std::string::npos) return std::unexpected("Ongeldig antwoord");
    if (name.find("leeg") != std::string::npos)
      return std::unexpected(ClassifyError("geen leesbare foto", FailureCause::unreadable));
    if (name.find("offline") != std::string::npos)
      return std::unexpected(ClassifyError("Geen verbinding", FailureCause::unreachable));
    if (name.find("traag") != std::string::npos)
      return std::unexpected(ClassifyError("Geen antwoord op tijd", FailureCause::timed_out));
    ClassificationResult r;
    r.category = name.starts_with("feest") ? cats.back() : cats.front();
    r.creative_name = name.starts_with("feest") || name.starts_with("zon") ? "Zon en zee" : name;
    r.tokens_used = 7;
    if (name.starts_with("twijfel")) r.confidence = 0.2;
    if (name.starts_with("zeker")) r.confidence = 0.9;
    return r;
  }
  ClassifyFn fn() {
    return
        [this](const std::string& p, const std::vector<std::string>& c) { return classify(p, c); };
  }
  // The same answers in two stages: the "upload image" carries the path; a name with
  // "onleesbaar" cannot be read.
  ClassifyStages stages() {
    return {[this](const std::string& path) -> std::expected<UploadImage, std::string> {
              {
                std::lock_guard lock(m_mutex);
                ++prepares;
                m_cv.notify_all();
              }
              if (path.find("onleesbaar") != std::string::npos)
                return std::unexpected("Permission denied");
              return UploadImage{path, "image/jpeg"};
            },
            [this](std::expected<UploadImage, std::string> image, const std::vector<std::string>& c,
                   const AbandonFn&) -> std::expected<ClassificationResult, ClassifyError> {
              if (!image) return std::unexpected(image.error());
              return classify(image->bytes, c);
            }};
  }
  bool wait_prepared(int n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 10s, [&] { return prepares >= n; });
  }
  int prepared() {
    std::lock_guard lock(m_mutex);
    return prepares;
  }
  void hold() {
    std::lock_guard lock(m_mutex);
    held = true;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    held = false;
    m_cv.notify_all();
  }
  bool wait_in_flight(int n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 10s, [&] { return in_flight == n; });
  }
  int count() {
    std::lock_guard lock(m_mutex);
    return calls;
  }
  int peak() {
    std::lock_guard lock(m_mutex);
    return max_in_flight;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool held = false;
  int calls = 0;
  int in_flight = 0;
  int max_in_flight = 0;
  int prepares = 0;
};

class AnalysisRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("mirelune-run-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    library =
        std::make_unique<Library>(mirelune::testing::disk(), (dir / "settings.json").string());
    library->load();
    make_run({});
  }
  void make_run(ClassifyStages stages) {
    run = std::make_unique<AnalysisRun>(AnalysisDeps{
        events, mirelune::testing::disk(), *library, running, batch_running, cancel_flag,
        [this] {
          std::unique_lock lock(m_processed_mutex);
          ++processed_loads;
          m_processed_cv.wait(lock, [&] { return !processed_held; });
          return processed;
        },
        classifier.fn(),
        [this](std::function<void(std::stop_token)> work) {
          std::lock_guard lock(m_threads_mutex);
          m_threads.emplace_back(std::move(work));
        },
        nullptr, nullptr, std::move(stages)});
  }
  void TearDown() override {
    classifier.release();
    release_processed();
    {
      std::lock_guard lock(m_threads_mutex);
      m_threads.clear();
    }
    fs::remove_all(dir);
  }

  // A listed and selected inbox folder with the given files (content = the name).
  std::string inbox(const std::string& name, const std::vector<std::string>& files) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    // Names are UTF-8, which a narrow path on Windows is not.
    for (const auto& f : files) std::ofstream(folder / std::u8string(f.begin(), f.end())) << f;
    library->add_inbox_folder(folder.string());
    library->toggle_inbox_folder(folder.string(), true);
    return folder.string();
  }

  // Every event up to and including the run's outcome, and the run's end.
  json wait_outcome() {
    json all = json::array();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool outcome = false;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : events.poll()) {
        if (e["event"] == "reviewReady" || e["event"] == "analyzeError") outcome = true;
        all.push_back(std::move(e));
      }
      if (outcome && !running.load()) return all;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no outcome; events: " << all.dump();
    return all;
  }
  void wait_finished() {
    std::lock_guard lock(m_threads_mutex);
    m_threads.clear();
  }

  static std::vector<std::string> logs(const json& all, const std::string& kind = "") {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e["event"] == "log" && (kind.empty() || e["data"]["kind"] == kind))
        out.push_back(e["data"]["message"]);
    }
    return out;
  }
  static std::vector<json> of(const json& all, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : all) {
      if (e["event"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  static std::vector<std::string> filenames(const json& review) {
    std::vector<std::string> out;
    for (const auto& item : review["results"]) out.push_back(item["filename"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  void hold_processed() {
    std::lock_guard lock(m_processed_mutex);
    processed_held = true;
  }
  void release_processed() {
    std::lock_guard lock(m_processed_mutex);
    processed_held = false;
    m_processed_cv.notify_all();
  }

  fs::path dir;
  EventHub events;
  std::unique_ptr<Library> library;
  std::atomic<bool> running{false};
  std::atomic<bool> batch_running{false};
  std::atomic<bool> cancel_flag{false};
  FakeClassifier classifier;
  std::set<std::string> processed;
  int processed_loads = 0;
  std::unique_ptr<AnalysisRun> run;

 private:
  std::mutex m_processed_mutex;
  std::condition_variable m_processed_cv;
  bool processed_held = false;
  std::mutex m_threads_mutex;
  std::list<std::jthread> m_threads;
};

json started() {
  return json::parse(R"({"started":true})");
}
json refused(const char* text) {
  json r = json::object();
  r["error"] = text;
  return r;
}

TEST_F(AnalysisRunTest, ScanOrderAcrossAndWithinFolders) {
  std::vector<std::string> een = {"a.jpg", "B.jpg", "c.txt", "d.PNG", ".jpg", "f.gif"};
#ifndef _WIN32
  een.push_back("e.jpg ");  // Windows drops a trailing space from a name it creates
#endif
  inbox("een", een);
  fs::create_directories(dir / "een" / "sub.webp");
  inbox("twee", {"0.bmp", "é.jpeg"});
  // Skipped as processed, so the log shows the scan order.
  processed = {"a.jpg", "B.jpg", "d.PNG", "sub.webp", "0.bmp", "é.jpeg"};
  EXPECT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  EXPECT_EQ(
      of(all, "progress").front(),
      json::parse(R"({"value":0,"total":6,"label":"Foto's analyseren...","phase":"analyze"})"));
  EXPECT_EQ(logs(all),
            (std::vector<std::string>{
                // A photo kind not read is named, per folder, after that folder's scan.
                (dir / "een").string() + ": 1 bestand overgeslagen: .gif wordt niet ondersteund",
                "Al verwerkt, overgeslagen: B.jpg", "Al verwerkt, overgeslagen: a.jpg",
                "Al verwerkt, overgeslagen: d.PNG", "Al verwerkt, overgeslagen: sub.webp",
                "Al verwerkt, overgeslagen: 0.bmp", "Al verwerkt, overgeslagen: é.jpeg"}));
  // Nothing left to classify: no task, straight to the outcome.
  EXPECT_EQ(classifier.count(), 0);
  EXPECT_EQ(of(all, "progress").size(), 1u);
  // The photos were there, so the outcome says how many were passed over.
  EXPECT_EQ(all.back(), json::parse(R"({"event":"analyzeError",
                                        "data":{"message":"Geen foto's gevonden","skipped":6}})"));
}

TEST_F(AnalysisRunTest, TenPhotosFourProcessedOneFailing) {
  inbox("een", {"p1.jpg", "p2.jpg", "kapot.jpg", "x1.jpg", "x2.jpg"});
  inbox("twee", {"p3.jpg", "p4.jpg", "x3.jpg", "x4.jpg", "X5.JPG"});
  processed = {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "X5.jpg"};  // case counts: X5.JPG stays
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  const auto progress = of(all, "progress");
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress.front()["total"], 10);
  for (std::size_t k = 1; k < progress.size(); ++k) {
    EXPECT_EQ(progress[k]["value"], k);
    EXPECT_EQ(progress[k]["label"], fmt::format("{}/10 geanalyseerd", k));
    EXPECT_EQ(progress[k]["phase"], "analyze");
  }
  // The review shows only the analysed photos, so the failures are counted apart.
  EXPECT_EQ(logs(all, "error"),
            (std::vector<std::string>{
                "Fout bij kapot.jpg: Ongeldig antwoord",
                "1 van de 6 foto's kon niet worden geanalyseerd: de redenen staan hierboven "
                "per foto."}));
  EXPECT_EQ(logs(all, "info").size(), 4u);
  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0]["failed"], 1);
  EXPECT_EQ(filenames(review[0]),
            (std::vector<std::string>{"X5.JPG", "x1.jpg", "x2.jpg", "x3.jpg", "x4.jpg"}));
  EXPECT_EQ(review[0]["skipped"], 4);
  for (const auto& item : review[0]["results"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "src_path", "parent_folder", "category",
                                              "new_name", "tokens_used"}));
    EXPECT_EQ(item["tokens_used"], 7);
    EXPECT_EQ(item["category"], "Familie");
    if (item["filename"] == "X5.JPG") {
      EXPECT_EQ(item["new_name"], "X5JPG.jpg");  // the extension lower-cased
    }
  }
  EXPECT_EQ(processed_loads, 1);
}

// The service's confidence and the program's verdict on it travel in the item; without a
// figure the item is as it always was (the keys of the test above).
TEST_F(AnalysisRunTest, ConfidenceAndItsVerdictGoIntoTheItem) {
  inbox("een", {"twijfel.jpg", "zeker.jpg"});
  ASSERT_EQ(run->start_analyze(), started());
  const auto review = of(wait_outcome(), "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  std::map<std::string, json> by_name;
  for (const auto& item : review[0]["results"]) by_name[item["filename"]] = item;
  EXPECT_EQ(by_name.at("twijfel.jpg")["confidence"], 0.2);
  EXPECT_EQ(by_name.at("twijfel.jpg")["uncertain"], true);
  EXPECT_EQ(by_name.at("zeker.jpg")["confidence"], 0.9);
  EXPECT_EQ(by_name.at("zeker.jpg")["uncertain"], false);
}

TEST_F(AnalysisRunTest, ReprocessingIgnoresTheRegister) {
  inbox("een", {"a.jpg", "b.jpg"});
  processed = {"a.jpg", "b.jpg"};
  library->save_setting("allow_reprocessing", true);
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  EXPECT_EQ(processed_loads, 0);
  ASSERT_EQ(of(all, "reviewReady").size(), 1u);
  EXPECT_EQ(of(all, "reviewReady")[0]["results"].size(), 2u);
}

TEST_F(AnalysisRunTest, Duplicates) {
  const std::string folder = inbox("een", {});
  auto put = [&](const char* name, const char* content) {
    std::ofstream(fs::path(folder) / name) << content;
  };
  put("a.jpg", "zelfde");
  put("b.jpg", "zelfde");
  put("c.jpg", "");
  put("d.jpg", "");
  put("e.jpg", "anders");
  const std::string other = inbox("twee", {});
  std::ofstream(fs::path(other) / "f.jpg") << "zelfde";  // duplicates reach across folders
  // With the option off nothing is hashed and all six are classified.
  ASSERT_EQ(run->start_analyze(), started());
  json all = wait_outcome();
  EXPECT_EQ(logs(all).size(), 0u);
  EXPECT_EQ(of(all, "reviewReady")[0]["results"].size(), 6u);

  library->save_setting("detect_duplicates", true);
  ASSERT_EQ(run->start_analyze(), started());
  all = wait_outcome();
  EXPECT_EQ(logs(all), (std::vector<std::string>{"Duplicaat: b.jpg (zelfde als a.jpg)",
                                                 "Duplicaat: d.jpg (zelfde als c.jpg)",
                                                 "Duplicaat: f.jpg (zelfde als a.jpg)"}));
  EXPECT_EQ(filenames(of(all, "reviewReady")[0]),
            (std::vector<std::string>{"a.jpg", "c.jpg", "e.jpg"}));
  // Counted apart, so the review can say where the other three went.
  EXPECT_EQ(of(all, "reviewReady")[0]["duplicates"], 3);

  // A photo left out as processed is never the first of a pair.
  processed = {"a.jpg"};
  ASSERT_EQ(run->start_analyze(), started());
  all = wait_outcome();
  EXPECT_EQ(logs(all), (std::vector<std::string>{"Al verwerkt, overgeslagen: a.jpg",
                                                 "Duplicaat: d.jpg (zelfde als c.jpg)",
                                                 "Duplicaat: f.jpg (zelfde als b.jpg)"}));
  EXPECT_EQ(of(all, "reviewReady")[0]["duplicates"], 2);
  EXPECT_EQ(of(all, "reviewReady")[0]["skipped"], 1);
}

TEST(FileHash, Md5InPieces) {
  const fs::path dir = fs::temp_directory_path() / ("mirelune-hash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "empty");
  std::ofstream(dir / "abc") << "abc";
  std::ofstream(dir / "million") << std::string(1000000, 'a');  // many 64 KiB pieces
  EXPECT_EQ(_file_hash(mirelune::testing::disk(), (dir / "empty").string()),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(_file_hash(mirelune::testing::disk(), (dir / "abc").string()),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(_file_hash(mirelune::testing::disk(), (dir / "million").string()),
            "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_FALSE(_file_hash(mirelune::testing::disk(), (dir / "missing").string()).has_value());
  EXPECT_FALSE(_file_hash(mirelune::testing::disk(), dir.string())
                   .has_value());  // a folder has no content to hash
  fs::remove_all(dir);
}

// Names that are not UTF-8 exist only where names are bytes; Windows names are UTF-16.
#ifndef _WIN32
TEST_F(AnalysisRunTest, NameThatIsNotUtf8IsLeftOutAndCountedAsFailed) {
  inbox("een", {"goed.jpg", "\xe9t\xe9.jpg"});
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  EXPECT_EQ(logs(all, "error"),
            (std::vector<std::string>{"Fout bij \uFFFDt\uFFFD.jpg: de bestandsnaam bevat "
                                      "ongeldige tekens; geef het bestand een andere naam"}));
  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(filenames(review[0]), (std::vector<std::string>{"goed.jpg"}));
  EXPECT_EQ(review[0]["failed"], 1);
}
#endif

#ifndef _WIN32  // making a symbolic link needs a right that Windows users seldom hold
// Symbolic links with a photo's name are left out before anything is read or sent: the file
// they name lies outside the inbox, and filed, a relative one would point nowhere.
TEST_F(AnalysisRunTest, LinksInAnInboxAreLeftOutWithTheirReason) {
  const std::string folder = inbox("in/een", {"goed.jpg"});
  std::ofstream(dir / "geheim.jpg") << "elders";
  fs::create_symlink("../../geheim.jpg", fs::path(folder) / "rel.jpg");
  fs::create_symlink(dir / "geheim.jpg", fs::path(folder) / "abs.jpg");
  fs::create_symlink("goed.jpg", fs::path(folder) / "zelfde.jpg");
  fs::create_symlink("weg.jpg", fs::path(folder) / "los.jpg");
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  std::vector<std::string> expected;
  for (const char* name : {"abs.jpg", "los.jpg", "rel.jpg", "zelfde.jpg"})
    expected.push_back(fmt::format("Fout bij {}: {}", name, kLinkLeftOut));
  EXPECT_EQ(logs(all, "error"), expected);
  EXPECT_EQ(classifier.count(), 1);
  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(filenames(review[0]), (std::vector<std::string>{"goed.jpg"}));
  EXPECT_EQ(review[0]["failed"], 4);
}
#endif

TEST_F(AnalysisRunTest, NothingFound) {
  inbox("leeg", {"notities.txt"});
  ASSERT_EQ(run->start_analyze(), started());
  json all = wait_outcome();
  EXPECT_EQ(all, json::parse(R"([
    {"event":"log","data":{"message":"Geen foto's gevonden in de geselecteerde mappen.","kind":"info"}},
    {"event":"analyzeError","data":{"message":"Geen foto's gevonden"}}])"));

  // A folder that no longer exists is skipped silently; the others still count.
  fs::remove_all(dir / "leeg");
  ASSERT_EQ(run->start_analyze(), started());
  EXPECT_EQ(wait_outcome().size(), 2u);
  inbox("vol", {"a.jpg"});
  ASSERT_EQ(run->start_analyze(), started());
  all = wait_outcome();
  ASSERT_EQ(of(all, "reviewReady").size(), 1u);
}

TEST_F(AnalysisRunTest, FailedPhotosAddOneLineWithTheCause) {
  const std::string prefix = "Geen enkele foto kon worden geanalyseerd: ";
  struct Case {
    std::vector<std::string> files;
    std::string line;  // for a run where some succeed: the counting line
  } cases[] = {
      {{"offline1.jpg", "offline2.jpg"}, prefix + failure_cause_text(FailureCause::unreachable)},
      {{"kapot.jpg", "offline.jpg"}, prefix + "de redenen staan hierboven per foto."},
      {{"offline.jpg", "zon.jpg"},
       "1 van de 2 foto's kon niet worden geanalyseerd: " +
           failure_cause_text(FailureCause::unreachable)},
      // The words agree with how many photos the line is about.
      {{"leeg.jpg"}, prefix + "de foto kon niet worden gelezen."},
      {{"leeg1.jpg", "leeg2.jpg"}, prefix + "de foto's konden niet worden gelezen."},
      {{"leeg.jpg", "zon.jpg"},
       "1 van de 2 foto's kon niet worden geanalyseerd: de foto kon niet worden gelezen."},
      {{"leeg1.jpg", "leeg2.jpg", "zon.jpg"},
       "2 van de 3 foto's konden niet worden geanalyseerd: de foto's konden niet worden "
       "gelezen."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front() + " " + c.files.back());
    fs::remove_all(dir / "in");
    const std::string folder = inbox("in/" + std::to_string(n++), c.files);
    json all = (run->start_analyze(), wait_outcome());
    wait_finished();
    library->remove_inbox_folder(folder);
    const auto errors = logs(all, "error");
    const auto failing =
        std::size_t(std::count_if(c.files.begin(), c.files.end(),
                                  [](const std::string& f) { return !f.starts_with("zon"); }));
    if (all.back()["event"] == "reviewReady") {
      ASSERT_EQ(errors.size(), failing + 1);
      EXPECT_EQ(errors.back(), c.line);
      EXPECT_EQ(all.back()["data"]["failed"], failing);
      continue;
    }
    ASSERT_EQ(errors.size(), c.files.size() + 1);
    EXPECT_EQ(errors.back(), c.line);
    // The outcome itself stays as it was.
    EXPECT_EQ(all.back()["data"], (json{{"message", "Geen foto's gevonden"}}));
  }
}

// The review names the causes, counted once by the run: the most common first, equal counts
// in the order seen (a name that cannot be shown after the classification's); one cause's
// lines share a group, so the page can fold them.
TEST_F(AnalysisRunTest, ReviewCountsTheCausesMostCommonFirst) {
  std::vector<std::string> files = {"zon.jpg", "kapot.jpg", "offline1.jpg", "offline2.jpg"};
  json causes =
      json::array({{{"count", 2}, {"text", failure_cause_text(FailureCause::unreachable)}},
                   {{"count", 1}, {"text", "Ongeldig antwoord"}}});
#ifndef _WIN32  // names that are not UTF-8 exist only where names are bytes
  files.push_back("fout\xff.jpg");
  causes.push_back(
      {{"count", 1},
       {"text", "de bestandsnaam bevat ongeldige tekens; geef het bestand een andere naam"}});
#endif
  inbox("een", files);
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  ASSERT_EQ(all.back()["event"], "reviewReady");
  EXPECT_EQ(all.back()["data"]["failed"], files.size() - 1);
  EXPECT_EQ(all.back()["data"]["causes"], causes);
  std::set<std::string> groups;
  for (const auto& e : of(all, "log"))
    if (e["message"].get<std::string>().starts_with("Fout bij offline"))
      groups.insert(e["group"].get<std::string>());
  EXPECT_EQ(groups, (std::set<std::string>{failure_cause_text(FailureCause::unreachable)}));
}

// A row of photos that find the server out of reach in the same way ends the run: the rest
// would only fail one by one, each after its time-out.
TEST_F(AnalysisRunTest, ARowOfFailuresWithOneTransportCauseStopsTheRun) {
  const std::string unreachable = failure_cause_text(FailureCause::unreachable);
  const std::string timed_out = failure_cause_text(FailureCause::timed_out);
  struct Case {
    const char* name;
    std::function<std::string(int)> file;  // the i-th photo's name, in scan order
    int photos;
    std::string stopped_because;  // empty: the run goes through all of them
  } cases[] = {
      {"every photo unreachable", [](int i) { return fmt::format("{:02}offline.jpg", i); }, 20,
       unreachable},
      {"every photo timed out", [](int i) { return fmt::format("{:02}traag.jpg", i); }, 20,
       timed_out},
      // The same count, but never one cause eight times in a row.
      {"the two causes by turns",
       [](int i) { return fmt::format("{:02}{}.jpg", i, i % 2 ? "traag" : "offline"); }, 20, ""},
      {"a success every other photo",
       [](int i) { return fmt::format("{:02}{}.jpg", i, i % 2 ? "zon" : "offline"); }, 20, ""},
      {"another cause", [](int i) { return fmt::format("{:02}kapot.jpg", i); }, 20, ""},
      // The row is there, but nothing is left to spare.
      {"as many photos as the row", [](int i) { return fmt::format("{:02}offline.jpg", i); },
       int(AnalysisRun::kGiveUpAfter), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    for (int i = 0; i < c.photos; ++i) files.push_back(c.file(i));
    const std::string folder = inbox("rij/" + std::to_string(n++), files);
    const json all = (run->start_analyze(), wait_outcome());
    wait_finished();
    library->remove_inbox_folder(folder);
    const auto errors = logs(all, "error");
    const auto failed = std::count_if(errors.begin(), errors.end(), [](const std::string& l) {
      return l.starts_with("Fout bij");
    });
    if (c.stopped_because.empty()) {
      EXPECT_EQ(failed, c.photos - int(of(all, "progress").size()) + 1);
      EXPECT_FALSE(errors.back().starts_with("Analyse gestopt")) << errors.back();
      continue;
    }
    // The eighth failure stops it; the requests already under way may still end as failures.
    EXPECT_GE(failed, int(AnalysisRun::kGiveUpAfter));
    EXPECT_LE(failed, int(AnalysisRun::kGiveUpAfter + AnalysisRun::kWorkers - 1));
    EXPECT_EQ(errors.back(), fmt::format("Analyse gestopt na 8 mislukte foto's op rij: {} {} "
                                         "foto's zijn niet geprobeerd.",
                                         c.stopped_because, c.photos - failed));
    EXPECT_EQ(all.back()["data"]["message"], "Geen foto's gevonden");
  }
}

// Stopped early with results: the review has them, and counts the rest as not analysed.
TEST_F(AnalysisRunTest, AStoppedRunReviewsWhatItHas) {
  std::vector<std::string> files = {"00zon.jpg", "01zon.jpg"};
  for (int i = 2; i < 30; ++i) files.push_back(fmt::format("{:02}offline.jpg", i));
  inbox("een", files);
  const json all = (run->start_analyze(), wait_outcome());
  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(filenames(review[0]), (std::vector<std::string>{"00zon.jpg", "01zon.jpg"}));
  EXPECT_EQ(review[0]["failed"], 28);
  EXPECT_TRUE(logs(all, "error").back().starts_with("Analyse gestopt na 8 mislukte foto's op rij"));
  // The review names both: the photos that failed, and those left untried because of them.
  const std::string unreachable = failure_cause_text(FailureCause::unreachable);
  const json& causes = review[0]["causes"];
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0]["count"].get<int>() + causes[1]["count"].get<int>(), 28);
  EXPECT_EQ((std::set<std::string>{causes[0]["text"], causes[1]["text"]}),
            (std::set<std::string>{unreachable,
                                   "niet geprobeerd, want de analyse stopte na 8 "
                                   "mislukte foto's op rij: " +
                                       unreachable}));
}

TEST_F(AnalysisRunTest, Refusals) {
  const std::string folder = (dir / "een").string();
  fs::create_directories(folder);
  library->add_inbox_folder(folder);
  library->toggle_inbox_folder(folder, false);
  // A selected folder that is not listed does not count.
  library->toggle_inbox_folder((dir / "los").string(), true);
  EXPECT_EQ(run->start_analyze(), refused("Geen inbox-mappen geselecteerd"));
  batch_running = true;  // a move batch is under way; this refusal comes first
  EXPECT_EQ(run->start_analyze(), refused("Al bezig"));
  batch_running = false;

  library->toggle_inbox_folder(folder, true);
  for (const auto& c : library->categories()) library->remove_category(c);
  EXPECT_EQ(run->start_analyze(), refused("Geen categorieën ingesteld"));
  library->add_category("Natuur");

  for (auto* busy : {&running, &batch_running}) {
    *busy = true;
    EXPECT_EQ(run->start_analyze(), refused("Al bezig"));
    EXPECT_TRUE(busy->load());  // its owner still holds it
    EXPECT_FALSE((busy == &running ? batch_running : running).load());
    *busy = false;
  }
  EXPECT_TRUE(events.poll().empty());

  cancel_flag = true;  // left over from earlier: a new run clears it
  ASSERT_EQ(run->start_analyze(), started());
  EXPECT_FALSE(cancel_flag.load());
  wait_outcome();
}

TEST_F(AnalysisRunTest, TrailingSeparatorAndSharedTakenNames) {
  const std::string folder = inbox("Inbox", {"zon.jpg", "feest.jpg"});
  library->remove_inbox_folder(folder);
  library->add_inbox_folder(folder + "/");
  library->toggle_inbox_folder(folder + "/", true);
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  std::set<std::string> names;
  for (const auto& item : review[0]["results"]) {
    EXPECT_EQ(item["src_path"], folder + "/" + item["filename"].get<std::string>());
    EXPECT_EQ(item["parent_folder"], dir.string());
    names.insert(item["new_name"]);
  }
  // Same creative name, different categories: still two names.
  EXPECT_EQ(names, (std::set<std::string>{"Zon_en_zee.jpg", "Zon_en_zee_1.jpg"}));
}

#ifndef _WIN32
TEST_F(AnalysisRunTest, NameThatIsNotUtf8) {
  inbox("een", {"goed.jpg", "fout\xff.jpg", "fout\xff.txt"});
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  EXPECT_EQ(of(all, "progress").front()["total"], 1);
  const auto errors = logs(all, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Fout bij fout\uFFFD.jpg: ")) << errors[0];
  EXPECT_EQ(filenames(of(all, "reviewReady")[0]), (std::vector<std::string>{"goed.jpg"}));
  EXPECT_NO_THROW(all.dump());
}
#endif

TEST_F(AnalysisRunTest, EscapedErrorStillClearsRunning) {
  inbox("een", {"a.jpg"});
  auto failing = std::make_unique<AnalysisRun>(AnalysisDeps{
      events,
      mirelune::testing::disk(),
      *library,
      running,
      batch_running,
      cancel_flag,
      []() -> std::set<std::string> { throw std::runtime_error("kapot"); },
      classifier.fn(),
      [](std::function<void(std::stop_token)> work) { std::jthread(std::move(work)).join(); },
      nullptr,
      nullptr,
      {}});
  ASSERT_EQ(failing->start_analyze(), started());
  EXPECT_FALSE(running.load());
  const json all = events.poll();
  EXPECT_EQ(of(all, "reviewReady").size() + of(all, "analyzeError").size(), 0u);
  EXPECT_EQ(failing->start_analyze(), started());
}

// --- runs with several threads at work: these also run under ThreadSanitizer ---

// Each case runs twice: with a classifier of one piece, and with one in two stages whose upload
// images are prepared ahead; what the page sees must not differ.
class AnalysisRunConcurrencyTest : public AnalysisRunTest,
                                   public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AnalysisRunTest::SetUp();
    if (GetParam()) make_run(classifier.stages());
  }
};

TEST_P(AnalysisRunConcurrencyTest, CancelBeforeAnyTaskStarts) {
  inbox("een", {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"});
  hold_processed();  // the run waits in its selection step
  ASSERT_EQ(run->start_analyze(), started());
  run->cancel_analyze();
  release_processed();
  const json all = wait_outcome();
  EXPECT_EQ(classifier.count(), 0);
  EXPECT_EQ(of(all, "progress").size(), 1u);
  EXPECT_EQ(all.back()["data"], json::parse(R"({"message":"Geannuleerd"})"));
}

TEST_P(AnalysisRunConcurrencyTest, CancelWhileFourAreInFlight) {
  inbox("een", {"a.jpg", "b.jpg", "c.jpg", "ckapot.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg",
                "i.jpg", "j.jpg"});
  classifier.hold();
  ASSERT_EQ(run->start_analyze(), started());
  ASSERT_TRUE(classifier.wait_in_flight(4));
  EXPECT_EQ(run->start_analyze(), refused("Al bezig"));
  run->cancel_analyze();
  classifier.release();
  const json all = wait_outcome();
  // The four under way finish and report; none of the queued ones starts.
  EXPECT_EQ(classifier.count(), 4);
  EXPECT_EQ(of(all, "progress").size(), 4u);  // 0, then three successes
  EXPECT_EQ(logs(all, "error"),
            (std::vector<std::string>{"Fout bij ckapot.jpg: Ongeldig antwoord"}));
  EXPECT_EQ(of(all, "reviewReady").size(), 0u);
  EXPECT_EQ(all.back(),
            json::parse(R"({"event":"analyzeError","data":{"message":"Geannuleerd"}})"));
  EXPECT_FALSE(running.load());
}

TEST_P(AnalysisRunConcurrencyTest, ProgressCountsInOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back(fmt::format("foto{:02}.jpg", i));
  inbox("een", files);
  ASSERT_EQ(run->start_analyze(), started());
  const json all = wait_outcome();
  const auto progress = of(all, "progress");
  ASSERT_EQ(progress.size(), 41u);
  for (std::size_t k = 0; k < progress.size(); ++k) EXPECT_EQ(progress[k]["value"], k);
  EXPECT_EQ(of(all, "reviewReady")[0]["results"].size(), 40u);
  EXPECT_LE(classifier.peak(), 4);
}

TEST_P(AnalysisRunConcurrencyTest, SimultaneousStartsStartOneRun) {
  inbox("een", {"a.jpg"});
  for (int round = 0; round < 20; ++round) {
    constexpr int kCallers = 8;
    mirelune::testing::StartLine go(kCallers);
    std::atomic<int> starts{0}, busy{0};
    classifier.hold();  // the winner's run stays under way until every caller has had its answer
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
          go.arrive_and_wait();
          const json answer = run->start_analyze();
          if (answer == started())
            ++starts;
          else if (answer == refused("Al bezig"))
            ++busy;
        });
      }
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(busy.load(), kCallers - 1);
    classifier.release();
    const json all = wait_outcome();
    EXPECT_EQ(of(all, "reviewReady").size(), 1u);
    wait_finished();
  }
}

class PreparedAheadConcurrencyTest : public AnalysisRunTest {
 protected:
  void SetUp() override {
    AnalysisRunTest::SetUp();
    make_run(classifier.stages());
  }
};

TEST_F(PreparedAheadConcurrencyTest, ImagesArePreparedAheadOfFourRequests) {
  // More photos than the four requests and the window hold together.
  const int photos = 4 + int(AnalysisRun::kPrepareAhead) + 10;
  std::vector<std::string> files;
  for (int i = 0; i < photos; ++i) files.push_back(fmt::format("foto{:02}.jpg", i));
  files.push_back("onleesbaar.jpg");
  inbox("een", files);
  classifier.hold();
  ASSERT_EQ(run->start_analyze(), started());
  ASSERT_TRUE(classifier.wait_in_flight(4));
  // While four requests are under way, the next images are ready, but only a bounded few.
  const int ahead = 4 + int(AnalysisRun::kPrepareAhead);
  ASSERT_TRUE(classifier.wait_prepared(ahead));
  EXPECT_LE(classifier.prepared(), ahead);
  EXPECT_EQ(classifier.count(), 4);
  classifier.release();
  const json all = wait_outcome();
  EXPECT_EQ(classifier.prepared(), photos + 1);
  EXPECT_EQ(classifier.peak(), 4);
  EXPECT_EQ(of(all, "reviewReady")[0]["results"].size(), std::size_t(photos));
  EXPECT_EQ(logs(all, "error").front(), "Fout bij onleesbaar.jpg: Permission denied");
}

TEST_F(PreparedAheadConcurrencyTest, CancelStopsPreparingAhead) {
  std::vector<std::string> files;
  for (int i = 0; i < 4 + int(AnalysisRun::kPrepareAhead) + 20; ++i)
    files.push_back(fmt::format("foto{:02}.jpg", i));
  inbox("een", files);
  classifier.hold();
  ASSERT_EQ(run->start_analyze(), started());
  ASSERT_TRUE(classifier.wait_in_flight(4));
  run->cancel_analyze();
  classifier.release();
  const json all = wait_outcome();
  EXPECT_EQ(classifier.count(), 4);
  EXPECT_LE(classifier.prepared(), 4 + int(AnalysisRun::kPrepareAhead) + 1);
  EXPECT_EQ(all.back()["data"], json::parse(R"({"message":"Geannuleerd"})"));
}

INSTANTIATE_TEST_SUITE_P(Classifier, AnalysisRunConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InStages" : "InOnePiece"; });

}  // namespace
