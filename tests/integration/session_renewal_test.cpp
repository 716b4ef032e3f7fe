// A run that outlasts the access token: the local backend gives two-second tokens and refuses
// them afterwards as the platform does, while four workers and a re-ask keep classifying.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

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
  const fs::path inbox = fs::path(dir / "Inbox");
  fs::create_directories(inbox);
  constexpr int kPhotos = 60;
  for (int i = 0; i < kPhotos; ++i) std::ofstream(inbox / fmt::format("foto{:02}.jpg", i)) << i;
  ApiTestAccess::library(api).add_inbox_folder(inbox.string());
  ApiTestAccess::library(api).toggle_inbox_folder(inbox.string(), true);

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

}  // namespace
