// The analysis run through the bridge, with the real classifier and account client, against the
// local backend whose classification function answers from a scripted table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "test_environment.hpp"

namespace fs = std::filesystem;
using namespace mirelune;
using namespace std::chrono_literals;

namespace {

// Gives the digest as lower-case hex, two digits a byte, so 32 characters for the 16 bytes of MD5.
// These are the keys of the scripted table.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// One scripted reply. The output is the text from which the classifier takes category and name,
// and the token count reappears in the review item as tokens_used.
json answer(const std::string& output, int tokens) {
  json r = json::object();
  r["output"] = output;
  r["tokens_used"] = tokens;
  return r;
}

// With imaging unavailable the upload is the file itself, so the table can pick the answer by
// the file's digest and the photos can be a few bytes of text.
json script_table() {
  json t = json::object();
  // Any content without an entry of its own gets this answer, such as the "iets" of c.PNG.
  t["default"] = answer("Categorie: Vakantie | Naam: strand", 3);
  json& by = t["by_md5"] = json::object();
  by[md5_hex("zon")] = answer("Categorie: Natuur | Naam: zon en zee", 11);
  by[md5_hex("feest")] = answer("Categorie: feest\nNaam: taart", 5);
  // A refusal by the model: its error text must turn up in the log line of the photo concerned.
  json failing = json::object();
  failing["ok"] = false;
  failing["reason"] = "model_error";
  failing["error"] = "het model is stuk";
  by[md5_hex("kapot")] = failing;
  json slow = answer("Categorie: Natuur | Naam: traag", 1);
  // Long enough for the cancel test, which looks every 5 ms, to see several requests under way at
  // once.
  slow["latency_ms"] = 400;
  by[md5_hex("traag")] = slow;
  return t;
}

// Backend, client and signed-in session are static and serve the whole suite. Each test gets its
// own folder and its own Api on top of them, so settings, register and log start fresh, while the
// backend's counters carry on from test to test.
class AnalysisBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs at the same time apart; clearing the folder first removes what an
    // earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("mirelune-analysis-it-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    backend = new test_support::LocalBackendProcess(
        {MIRELUNE_SOURCE_DIR, (root / "backend").string(), script_table().dump(), std::nullopt});
    // A failure is kept in start_error instead of being raised here. SetUp compares it with "", so
    // each test fails with the reason and does not go on without a client.
    if (auto error = backend->start()) {
      start_error = *error;
      return;
    }
    auto config = validate_backend_config({backend->url(), backend->anon_key(), ""});
    if (!config) {
      start_error = config.error();
      return;
    }
    // A store, as on a desktop with a keyring: the log then holds only what the run said.
    client = std::make_shared<AccountClient>(*config, std::make_shared<MemoryCredentialStore>());
    const json signed_up = client->sign_up("analyse@example.com", "geheim-wachtwoord", "Analyse");
    if (signed_up.value("ok", false) && signed_up.contains("session"))
      session = signed_up["session"];
    else
      start_error = "sign-up failed: " + signed_up.dump();
  }
  static void TearDownTestSuite() {
    // The backend works in a folder under root, so it has to be gone before root is removed.
    delete backend;
    backend = nullptr;
    client.reset();
    fs::remove_all(root);
  }

  void SetUp() override {
    ASSERT_EQ(start_error, "");
    dir = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir / "exe");
    const AppPaths paths = compute_app_paths((dir / "exe").string(), (dir / "appdata").c_str(),
                                             dir.c_str(), dir.c_str());
    // The shared client goes into a new Api. The session is then set directly, so no test needs a
    // sign-in request of its own.
    api = std::make_unique<Api>(
        ApiDeps{paths, client, std::make_shared<ImagePreparer>(mirelune::testing::disk(), false),
                mirelune::testing::system_disk_environment()});
    ApiTestAccess::sign_in(*api).set_session(session);
  }
  void TearDown() override {
    // The Api goes before the folder it keeps its files in.
    api.reset();
    fs::remove_all(dir);
  }

  std::string inbox(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so all the content is on
    // disk before the folder is added and switched on. Empty content still makes a file, of zero
    // bytes.
    for (const auto& [file, content] : files) std::ofstream(folder / file) << content;
    ApiTestAccess::library(*api).add_inbox_folder(folder.string());
    ApiTestAccess::library(*api).toggle_inbox_folder(folder.string(), true);
    return folder.string();
  }

  json call(const std::string& method, json args = json::array()) {
    auto result = api->call(method, args);
    EXPECT_TRUE(result.has_value()) << method << ": " << result.error();
    // A failed call is reported above and then reads as null, so the test can go on to its own
    // comparison. The error text is only fetched when the check has failed.
    return result.value_or(nullptr);
  }

  // Collects events up to and including the outcome, which is therefore the last element. Waiting
  // for both kinds lets a run that ends the wrong way fail on its content and not on the time
  // limit.
  json wait_outcome() {
    return mirelune::testing::events_until(
        *api,
        [](const json& e) { return e["event"] == "reviewReady" || e["event"] == "analyzeError"; },
        60s);
  }

  static std::vector<json> of(const json& all, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : all) {
      if (e["event"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  // A set, because photos are analysed side by side and their messages have no fixed order. Its
  // size counts different messages, not events.
  static std::set<std::string> logs(const json& all, const std::string& kind) {
    std::set<std::string> out;
    for (const auto& e : all) {
      if (e["event"] == "log" && e["data"]["kind"] == kind) out.insert(e["data"]["message"]);
    }
    return out;
  }

  static inline fs::path root;
  static inline test_support::LocalBackendProcess* backend = nullptr;
  static inline std::shared_ptr<AccountClient> client;
  static inline json session;
  static inline std::string start_error;
  fs::path dir;
  std::unique_ptr<Api> api;
};

TEST_F(AnalysisBackendTest, RunEndsWithTheReviewList) {
  // Nine files, of which the text file does not count: total 8. One is in the register and two are
  // duplicates, which leaves 5. The empty e1.jpg and kapot.jpg fail, so 3 reach the review, hence
  // "3/8" and "2 van de 5" below. p.jpg has the content of B.jpg too, but is reported as processed
  // and not as a duplicate.
  inbox("Inbox", {{"B.jpg", "zon"},
                  {"a.jpg", "feest"},
                  {"c.PNG", "iets"},
                  {"d.jpg", "zon"},
                  {"e1.jpg", ""},
                  {"e2.jpg", ""},
                  {"kapot.jpg", "kapot"},
                  {"p.jpg", "zon"},
                  {"notities.txt", "zon"}});
  // The register is a JSON array of file names, and it must be there before the run starts.
  std::ofstream(ApiTestAccess::paths(*api).processed_path) << R"(["p.jpg"])";
  call("save_setting", json::array({"detect_duplicates", true}));

  ASSERT_EQ(call("start_analyze"), json::parse(R"({"started":true})"));
  const json all = wait_outcome();

  const auto progress = of(all, "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(
      progress.front(),
      json::parse(R"({"value":0,"total":8,"label":"Foto's analyseren...","phase":"analyze"})"));
  EXPECT_EQ(progress.back()["label"], "3/8 geanalyseerd");
  EXPECT_EQ(logs(all, "info"), (std::set<std::string>{"Al verwerkt, overgeslagen: p.jpg",
                                                      "Duplicaat: d.jpg (zelfde als B.jpg)",
                                                      "Duplicaat: e2.jpg (zelfde als e1.jpg)"}));
  const auto errors = logs(all, "error");
  // One for each of the two failed photos, and the summary.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors.contains(
      "2 van de 5 foto's konden niet worden geanalyseerd: de redenen staan hierboven per foto."));
  EXPECT_TRUE(errors.contains("Fout bij kapot.jpg: Classificatie mislukt: het model is stuk"))
      << *errors.begin();
  // Not sent: the function would refuse it, which reads as a failed connection.
  EXPECT_TRUE(errors.contains("Fout bij e1.jpg: het bestand is leeg")) << *errors.begin();

  const auto review = of(all, "reviewReady");
  ASSERT_EQ(review.size(), 1u);
  std::map<std::string, json> by_name;
  // Looked up by file name, so the test does not depend on the order of the results.
  for (const auto& item : review[0]["results"]) by_name[item["filename"]] = item;
  ASSERT_EQ(by_name.size(), 3u);
  const std::string folder = (dir / "Inbox").string();
  // The whole item is compared. parent_folder is the folder above the inbox, not the inbox itself,
  // and the spaces of "zon en zee" have become underscores.
  EXPECT_EQ(by_name["B.jpg"],
            json::parse(fmt::format(
                R"({{"filename":"B.jpg","src_path":"{}/B.jpg","parent_folder":"{}",
                                  "category":"Natuur","new_name":"zon_en_zee.jpg","tokens_used":11}})",
                folder, dir.string())));
  // This answer has a line break where the others have a bar, and a category in lower case; both
  // are accepted, and the category gets its capital.
  EXPECT_EQ(by_name["a.jpg"]["category"], "Feest");
  EXPECT_EQ(by_name["a.jpg"]["new_name"], "taart.jpg");
  EXPECT_EQ(by_name["c.PNG"]["category"], "Vakantie");
  // The new name keeps the file's own extension, in lower case.
  EXPECT_EQ(by_name["c.PNG"]["new_name"], "strand.png");
  EXPECT_EQ(by_name["c.PNG"]["tokens_used"], 3);
  // Three info and three error messages.
  EXPECT_EQ(call("get_log").size(), 6u);
}

TEST_F(AnalysisBackendTest, CancelWhileFourRequestsAreUnderWay) {
  std::vector<std::pair<std::string, std::string>> files;
  // The content is the same ten times, but duplicate detection is not switched on in this test, so
  // each photo needs its own request.
  for (int i = 0; i < 10; ++i) files.emplace_back(fmt::format("traag{}.jpg", i), "traag");
  inbox("Inbox", files);
  // The counters belong to the backend that all tests share. They have to start from zero here for
  // the total of 4 below to mean this run alone.
  ASSERT_NE(backend->function_stats(true), "");
  ASSERT_EQ(call("start_analyze"), json::parse(R"({"started":true})"));
  // Wait until the function holds four requests.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stats = backend->function_stats();
    // The statistics can be empty, and parsing an empty text would throw.
    if (!stats.empty() && json::parse(stats)["in_flight"] == 4) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(call("start_analyze"), json::parse(R"({"error":"Al bezig"})"));
  // The call itself answers null; that the run was cancelled is told by the event waited for next.
  EXPECT_EQ(call("cancel_analyze"), nullptr);
  const json all = wait_outcome();
  EXPECT_EQ(all.back(),
            json::parse(R"({"event":"analyzeError","data":{"message":"Geannuleerd"}})"));
  // Only the 0: the four under way were ended, not waited for, and report nothing.
  EXPECT_EQ(of(all, "progress").size(), 1u);
  EXPECT_EQ(logs(all, "error"), std::set<std::string>{});
  // Ten photos were waiting and four had been sent: no fifth request followed the cancel.
  EXPECT_EQ(json::parse(backend->function_stats())["total"], 4);
  // The flag is cleared last, just after the outcome.
  for (int i = 0; i < 500 && ApiTestAccess::busy(*api).analysis.load(); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(ApiTestAccess::busy(*api).analysis.load());
}

TEST_F(AnalysisBackendTest, SignedOutEveryPhotoFails) {
  // An empty session undoes the sign-in done by SetUp.
  ApiTestAccess::sign_in(*api).set_session(json::object());
  inbox("Inbox", {{"a.jpg", "zon"}, {"b.jpg", "feest"}});
  ASSERT_EQ(call("start_analyze"), json::parse(R"({"started":true})"));
  const json all = wait_outcome();
  const auto errors = logs(all, "error");
  const std::string cause =
      "Geen enkele foto kon worden geanalyseerd: je bent niet ingelogd. Log opnieuw in en "
      "probeer het nog eens.";
  // One message for each photo, plus the shared cause.
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors.contains(cause));
  for (const auto& e : errors)
    EXPECT_TRUE(e == cause || e.find(": Classificatie mislukt: ") != std::string::npos) << e;
  // It comes last, just before the outcome.
  EXPECT_EQ(all[all.size() - 2]["data"]["message"], cause);
  EXPECT_EQ(all.back(),
            json::parse(R"({"event":"analyzeError","data":{"message":"Geen foto's gevonden"}})"));
}

TEST_F(AnalysisBackendTest, BackendGoneEveryPhotoFailsWithTheCause) {
  // A client whose backend is not there: the port was free a moment ago.
  int port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one. getsockname then tells which it
    // was, and closing the socket leaves that port with nobody listening.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto config =
      validate_backend_config({fmt::format("http://127.0.0.1:{}", port), backend->anon_key(), ""});
  ASSERT_TRUE(config.has_value());
  // The Api from SetUp works on the same folders, so it is ended before the new one starts there.
  api.reset();
  const AppPaths paths = compute_app_paths((dir / "exe").string(), (dir / "appdata").c_str(),
                                           dir.c_str(), dir.c_str());
  // No credential store is given here; the run takes the session that is set directly below.
  api = std::make_unique<Api>(
      ApiDeps{paths, std::make_shared<AccountClient>(*config, nullptr),
              std::make_shared<ImagePreparer>(mirelune::testing::disk(), false),
              mirelune::testing::system_disk_environment()});
  ApiTestAccess::sign_in(*api).set_session(session);
  inbox("Inbox", {{"a.jpg", "zon"}, {"b.jpg", "feest"}, {"c.jpg", "x"}});
  ASSERT_EQ(call("start_analyze"), json::parse(R"({"started":true})"));
  const json all = wait_outcome();
  const auto errors = logs(all, "error");
  // Three photos and the summary that names the cause.
  EXPECT_EQ(errors.size(), 4u);
  // The backend's address is this machine's: no word of the internet connection.
  EXPECT_EQ(all[all.size() - 2]["data"]["message"],
            "Geen enkele foto kon worden geanalyseerd: " +
                failure_cause_text(FailureCause::unreachable_here));
  // The outcome has the same text as for a run without photos; only the log message before it
  // tells why nothing came through.
  EXPECT_EQ(all.back()["data"]["message"], "Geen foto's gevonden");
}

}  // namespace
