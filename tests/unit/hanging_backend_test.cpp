// An analysis run against a backend that takes every request and never answers: the real
// classifier and account client, so the requests are real ones that hang.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <thread>

#include "analysis/analysis_run.hpp"
#include "analysis/classifier.hpp"
#include "auth/account_client.hpp"
#include "common/event_hub.hpp"
#include "hanging_backend.hpp"
#include "library/library.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins a real library, classifier, account client and analysis run to one hanging server. The run
// gets references to the hub, the library and the three flags, so these must outlive its threads.
class HangingBackendConcurrency : public ::testing::Test {
 protected:
  // Writes the files 00.jpg, 01.jpg and so on into a chosen inbox folder and starts the run on
  // them. A failed ASSERT in here leaves only this method, not the test that called it.
  void start(int photos, AccountClientOptions options) {
    auto config = validate_backend_config(
        {hanging.url(), "sb_publishable_test_key_0123456789abcdefghijkl", ""});
    ASSERT_TRUE(config);
    client = std::make_unique<AccountClient>(*config, nullptr, options);
    // Without imaging the upload image is the file itself.
    classifier = std::make_unique<Classifier>(no_imaging, client.get(), [] { return "tok"; });
    library = std::make_unique<Library>(mirelune::testing::disk(),
                                        (fs::path(dir.path()) / "settings.json").string());
    library->load();
    const fs::path inbox = fs::path(dir.path()) / "inbox";
    fs::create_directories(inbox);
    for (int i = 0; i < photos; ++i) std::ofstream(inbox / fmt::format("{:02}.jpg", i)) << i;
    library->add_inbox_folder(inbox.string());
    library->toggle_inbox_folder(inbox.string(), true);
    run = std::make_unique<AnalysisRun>(AnalysisDeps{
        .events = events,
        .files = mirelune::testing::disk(),
        .library = *library,
        .running = running,
        .batch_running = batch_running,
        .cancel_flag = cancel,
        .load_processed_names = nullptr,
        .classify = classifier->as_function(),
        .spawn =
            [this](std::function<void(std::stop_token)> work) {
              threads.emplace_back(std::move(work));
            },
        .stages = classifier->stages(),
    });
    ASSERT_EQ(run->start_analyze(), json::parse(R"({"started":true})"));
  }
  // The events up to the run's outcome.
  json outcome(std::chrono::seconds limit) {
    // Gathers events until the review is ready or the run reports an error; that last event is the
    // final element of the result. The limit holds for each wait on a new event, not for the whole
    // run.
    json all = json::array();
    for (;;) {
      // Read before the poll: an event pushed between the poll and the wait then already lies
      // beyond this count, and the wait returns at once instead of sleeping through it.
      const std::uint64_t pushed = events.pushed();
      for (auto& e : events.poll()) {
        const bool last = e["event"] == "reviewReady" || e["event"] == "analyzeError";
        all.push_back(std::move(e));
        if (last) return all;
      }
      if (!events.wait_pushed_beyond(pushed,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
        break;
    }
    ADD_FAILURE() << "no outcome: " << all.dump();
    return all;
  }
  static std::vector<std::string> errors(const json& all) {
    std::vector<std::string> out;
    // The event name is tested first, so the data's kind is read from log events alone.
    for (const auto& e : all)
      if (e["event"] == "log" && e["data"]["kind"] == "error") out.push_back(e["data"]["message"]);
    return out;
  }

  testing::HangingBackend hanging;
  testing::TempDir dir;
  EventHub events;
  std::atomic<bool> running{false}, batch_running{false}, cancel{false};
  std::unique_ptr<AccountClient> client;
  // Stands before the classifier, as does the client whose bare pointer the classifier receives,
  // so both are destroyed after it.
  const ImagePreparer no_imaging{mirelune::testing::disk(), false};
  std::unique_ptr<Classifier> classifier;
  std::unique_ptr<Library> library;
  std::unique_ptr<AnalysisRun> run;
  std::list<std::jthread> threads;  // last: joined before what the run uses goes
};

TEST_F(HangingBackendConcurrency, CancelEndsTheRequestsUnderWayAtOnce) {
  start(12, {});  // the real two-minute bound of each request
  // With twelve photos and four workers, each worker now hangs in a request and eight photos are
  // still to come.
  ASSERT_TRUE(hanging.wait_requests(int(AnalysisRun::kWorkers)));
  const auto asked = Clock::now();
  run->cancel_analyze();
  const json all = outcome(10s);
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(all.back(),
            json::parse(R"({"event":"analyzeError","data":{"message":"Geannuleerd"}})"));
  // Ended by the user, not failed: nothing to report per photo.
  EXPECT_EQ(errors(all), std::vector<std::string>{});
  // No worker took up another photo after the cancel.
  EXPECT_EQ(hanging.requests(), int(AnalysisRun::kWorkers));
  EXPECT_TRUE(hanging.wait_closed(int(AnalysisRun::kWorkers)));
}

TEST_F(HangingBackendConcurrency, ARowOfTimeOutsStopsTheRunEarly) {
  AccountClientOptions options;
  // Short, so that eight failures in a row take well under the outcome's limit.
  options.function_timeout = 300ms;
  start(40, options);
  const json all = outcome(20s);
  const auto lines = errors(all);
  ASSERT_FALSE(lines.empty());
  // Counts the lines about single photos; the closing summary has another form and is not among
  // them.
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Fout bij") &&
           l.ends_with(": Classificatie mislukt: de server antwoordde niet op tijd");
  });
  EXPECT_EQ(failed, int(lines.size()) - 1);
  // Not an exact number, since requests under way when the run gives up may still fail and be
  // reported. With 10 failures there are 11 error lines, and the summary speaks of 40 - 10 = 30
  // photos not tried.
  EXPECT_GE(failed, int(AnalysisRun::kGiveUpAfter));
  EXPECT_EQ(lines.back(),
            fmt::format("Analyse gestopt na 8 mislukte foto's op rij: de server antwoordde niet op "
                        "tijd. Probeer het later opnieuw. {} foto's zijn niet geprobeerd.",
                        40 - failed));
  // Two rounds of the four workers and what was under way, not forty requests.
  EXPECT_LE(hanging.requests(), int(AnalysisRun::kGiveUpAfter + AnalysisRun::kWorkers));
  EXPECT_EQ(all.back()["data"]["message"], "Geen foto's gevonden");
}

}  // namespace
}  // namespace mirelune
