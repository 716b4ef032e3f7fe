// A run that outlasts the access token: the local backend gives two-second tokens and refuses
// them afterwards as the platform does, while four workers and a re-ask keep classifying.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "analysis/classifier.hpp"
#include "api_access.hpp"
#include "auth/account_client.hpp"
#include "auth/config.hpp"
#include "imaging/image_preparer.hpp"
#include "local_backend_process.hpp"
#include "platform/credential_store.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace fs = std::filesystem;
using namespace mirelune;
using namespace std::chrono_literals;

namespace {

constexpr int kTokenSeconds = 2;

// The system's store as the program sees it, counting the refresh tokens written to it.
class CountingStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> save(std::string_view service, std::string_view user,
                                            std::string_view secret) override {
    ++saves;
    return m_inner.save(service, user, secret);
  }
  std::expected<std::optional<std::string>, CredentialError> load(std::string_view service,
                                                                  std::string_view user) override {
    return m_inner.load(service, user);
  }
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    return m_inner.remove(service, user);
  }
  std::atomic<int> saves{0};

 private:
  MemoryCredentialStore m_inner;
};

// `count` small files named foto00.jpg... in dir/Inbox, that inbox chosen for the analysis.
fs::path photo_inbox(Api& api, const fs::path& dir, int count) {
  const fs::path inbox = dir / "Inbox";
  fs::create_directories(inbox);
  for (int i = 0; i < count; ++i) std::ofstream(inbox / fmt::format("foto{:02}.jpg", i)) << i;
  ApiTestAccess::library(api).add_inbox_folder(inbox.string());
  ApiTestAccess::library(api).toggle_inbox_folder(inbox.string(), true);
  return inbox;
}

json events_until(Api& api, const std::string& last, std::chrono::seconds limit) {
  return mirelune::testing::events_until(
      api, [&](const json& e) { return e["event"] == last || e["event"] == "analyzeError"; },
      limit);
}

TEST(SessionRenewal, ARunPastSeveralTokenLifetimesLosesNoPhoto) {
  mirelune::testing::TempDir dir;
  json table = json::object();
  table["default"] = {{"output", "Categorie: Natuur | Naam: bos"}, {"tokens_used", 1}};
  test_support::LocalBackendProcess backend({.repo_dir = MIRELUNE_SOURCE_DIR,
                                             .scripted = table.dump(),
                                             .latency_ms = 400,
                                             .token_lifetime_s = kTokenSeconds});
  if (auto error = backend.start()) FAIL() << *error;
  auto config = validate_backend_config({backend.url(), backend.anon_key(), ""});
  ASSERT_TRUE(config.has_value()) << config.error();
  auto store = std::make_shared<CountingStore>();
  auto client = std::make_shared<AccountClient>(*config, store);

  fs::create_directories(dir / "exe");
  const AppPaths paths = compute_app_paths(dir / "exe", (dir / "appdata").c_str(),
                                           dir.path().c_str(), dir.path().c_str());
  Api api(ApiDeps{paths, client, std::make_shared<ImagePreparer>(mirelune::testing::disk(), false),
                  mirelune::testing::system_disk_environment()});
  ASSERT_EQ(mirelune::testing::call_ok(
                api, "sign_up", json::array({"lang@example.nl", "geheim-wachtwoord", "Lang"})),
            true);
  const json signed_up = events_until(api, "signUpResult", 30s).back();
  ASSERT_EQ(signed_up["data"]["ok"], true) << signed_up.dump();

  // Sixty photos, four at a time, 0.4 s each: six seconds, three lifetimes.
  constexpr int kPhotos = 60;
  const fs::path inbox = photo_inbox(api, dir.path(), kPhotos);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(mirelune::testing::call_ok(api, "start_analyze"), json::parse(R"({"started":true})"));
  // Meanwhile the review's re-ask, one photo after another, beside the four workers.
  json again = json::array();
  for (int i = 0; i < 6; ++i)
    again.push_back({{"filename", fmt::format("foto{:02}.jpg", i)},
                     {"src_path", (inbox / fmt::format("foto{:02}.jpg", i)).string()},
                     {"parent_folder", dir.path()},
                     {"category", "Overig"},
                     {"new_name", "x.jpg"}});
  const json renamed = mirelune::testing::call_ok(api, "rename_selection", json::array({again}));
  const json all = events_until(api, "reviewReady", 120s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GT(took, 3 * std::chrono::seconds(kTokenSeconds)) << "the run must outlast the tokens";

  EXPECT_FALSE(renamed.contains("failed")) << renamed.dump();
  for (const auto& item : renamed["updated"]) EXPECT_EQ(item["category"], "Natuur");
  for (const auto& e : all)
    EXPECT_FALSE(e["event"] == "log" && e["data"]["kind"] == "error") << e.dump();
  ASSERT_EQ(all.back()["event"], "reviewReady");
  EXPECT_EQ(all.back()["data"]["results"].size(), std::size_t(kPhotos));

  // Renewed along the way, each new refresh token stored; the last one is the living one, so
  // the next start signs in with it.
  EXPECT_GE(store->saves.load(), 3);
  EXPECT_EQ(ApiTestAccess::state(api)["api_configured"], true);
  AccountClient next_start(*config, store);
  EXPECT_TRUE(next_start.restore_session().is_object());
}

// The session ended elsewhere (signed out everywhere from another device) while the program
// still shows it: the run fails its photos as signed out, the page is told once, and signing
// in again carries on.
TEST(SessionRenewal, ASessionEndedElsewhereSignsOutAndSaysSo) {
  mirelune::testing::TempDir dir;
  json table = json::object();
  table["default"] = {{"output", "Categorie: Natuur | Naam: bos"}, {"tokens_used", 1}};
  test_support::LocalBackendProcess backend(
      {.repo_dir = MIRELUNE_SOURCE_DIR, .scripted = table.dump()});
  if (auto error = backend.start()) FAIL() << *error;
  auto config = validate_backend_config({backend.url(), backend.anon_key(), ""});
  ASSERT_TRUE(config.has_value()) << config.error();
  auto client = std::make_shared<AccountClient>(*config, std::make_shared<MemoryCredentialStore>());

  fs::create_directories(dir / "exe");
  const AppPaths paths = compute_app_paths(dir / "exe", (dir / "appdata").c_str(),
                                           dir.path().c_str(), dir.path().c_str());
  Api api(ApiDeps{paths, client, std::make_shared<ImagePreparer>(mirelune::testing::disk(), false),
                  mirelune::testing::system_disk_environment()});
  const json credentials = json::array({"weg@example.nl", "geheim-wachtwoord"});
  ASSERT_EQ(mirelune::testing::call_ok(api, "sign_up",
                                       json::array({"weg@example.nl", "geheim-wachtwoord", "Weg"})),
            true);
  ASSERT_EQ(events_until(api, "signUpResult", 30s).back()["data"]["ok"], true);

  // Another device signs in and out everywhere: the program's tokens are dead, both of them.
  AccountClient elsewhere(*config, std::make_shared<MemoryCredentialStore>());
  ASSERT_EQ(elsewhere.sign_in(credentials[0], credentials[1])["ok"], true);
  elsewhere.sign_out();

  constexpr int kPhotos = 8;
  photo_inbox(api, dir.path(), kPhotos);
  ASSERT_EQ(mirelune::testing::call_ok(api, "start_analyze"), json::parse(R"({"started":true})"));
  const json all = events_until(api, "reviewReady", 60s);

  int ended = 0, failed = 0;
  for (const auto& e : all) {
    if (e["event"] == "sessionEnded") {
      ++ended;
      EXPECT_EQ(e["data"], json({{"message", "Je sessie is verlopen. Log opnieuw in."}}));
    }
    if (e["event"] == "log" && e["data"]["kind"] == "error" &&
        e["data"]["message"].get<std::string>().starts_with("Fout bij ")) {
      ++failed;
      EXPECT_EQ(e["data"]["group"], failure_cause_text(FailureCause::signed_out)) << e.dump();
    }
  }
  EXPECT_EQ(ended, 1) << "four workers saw it end; the page hears it once";
  EXPECT_EQ(failed, kPhotos);
  EXPECT_EQ(all.back()["event"], "analyzeError") << all.back().dump();
  EXPECT_EQ(ApiTestAccess::state(api)["api_configured"], false);

  ASSERT_EQ(mirelune::testing::call_ok(api, "sign_in", credentials), true);
  const json signed_in = events_until(api, "signInResult", 30s).back();
  EXPECT_EQ(signed_in["data"]["ok"], true) << signed_in.dump();
  EXPECT_EQ(ApiTestAccess::state(api)["api_configured"], true);
}

}  // namespace
