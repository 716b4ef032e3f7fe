/*
 * Runs browser mode over loopback HTTP: a page server serves a temporary folder and hands API
 * posts to a BrowserBridge, whose handler and page-loaded hook count their runs. The fixture
 * creates the bridge, attaches it to the server options with serve_bridge and only then starts the
 * server, because the expected Host value depends on the port. Tests send posts with correct or
 * altered headers and compare status, body and counters, which show whether a refused request got
 * through to the handler. The token helpers and the scripted folder chooser are tested without a
 * server.
 */
#include "shell/browser_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http_probe.hpp"
#include "platform/file_system.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Browser mode over real HTTP, with a stand-in for the bridge object that counts its work.
class BrowserModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir.path();
    fs::create_directories(base / "ui");
    // The temporary stream closes at the end of this statement, so the page is on disk before the
    // server starts.
    std::ofstream(base / "ui" / "index.html") << "<!doctype html>";
    auto token = make_token();
    // A fatal failure here skips the test body but still runs TearDown, which therefore has to
    // cope with a null server.
    ASSERT_TRUE(token.has_value());
    bridge = std::make_unique<BrowserBridge>(
        [this](std::string_view method, const json& args) -> std::expected<json, std::string> {
          // Counted before the method is looked at, so unknown and throwing calls count too.
          ++calls;
          if (method == "echo") return args;
          if (method == "poll_events") return json::array();
          if (method == "slow") {
            while (!released) std::this_thread::sleep_for(1ms);
            return json("done");
          }
          if (method == "boom") throw std::runtime_error("kapot");
          return std::unexpected("Onbekende methode: " + std::string(method));
        },
        [this](const std::string&) { ++loaded; }, *token);
    PageServerOptions options;
    options.root = (base / "ui").string();
    options.files = system_file_system();
    // Must come before the options are moved into start, as it changes what the server will
    // answer.
    serve_bridge(options, *bridge);
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    // Set before the server is stopped, because a handler still in the "slow" loop would otherwise
    // never return.
    released = true;
    // Stopped by hand while the counters still exist: members are destroyed in reverse order, so
    // calls, loaded and released would go before the server whose handlers use them.
    server.reset();
  }

  testing::ProbeAnswer post(const std::string& path, const std::string& body,
                            const testing::Fields& headers) {
    return testing::http_post(server->port(), path, body, headers);
  }
  // The headers of an accepted request. The Host value carries the address and port exactly as the
  // server is reached.
  testing::Fields good() { return {{"X-Mirelune-Token", bridge->token()}, {"Host", host}}; }
  json call(const std::string& body) {
    auto res = post("/api/call", body, good());
    EXPECT_TRUE(res);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
    // recorded above and gives a null json here.
    if (!res) return nullptr;
    // Holds for failed calls as well: an unknown method or an exception is reported in the body,
    // not in the status.
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  }

  testing::TempDir dir;
  fs::path base;
  std::unique_ptr<BrowserBridge> bridge;
  std::unique_ptr<PageServer> server;
  std::string host;
  // Atomic because server threads change these while the test thread reads them.
  std::atomic<int> calls{0}, loaded{0};
  std::atomic<bool> released{false};
};

TEST(BrowserToken, IsThirtyTwoRandomBytesInHex) {
  auto a = make_token(), b = make_token();
  ASSERT_TRUE(a && b);
  // Two hex digits per byte: 32 bytes give 64 characters.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(tokens_equal(*a, *a));
  EXPECT_FALSE(tokens_equal(*a, *b));
  EXPECT_FALSE(tokens_equal(*a, a->substr(0, 63)));
  EXPECT_FALSE(tokens_equal("", ""));
  // The token stands after the #, a part of the address that browsers do not send to the server.
  EXPECT_EQ(browser_page_address(1234, *a), "http://127.0.0.1:1234/index.html#token=" + *a);
}

TEST_F(BrowserModeTest, WrongTokenOrHostIsRefusedAndNothingRuns) {
  const std::string token = bridge->token();
  std::string flipped = token;
  // Picks a digit that surely differs and is still valid hex, so only the comparison can refuse
  // it.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(server->port());
  // Each case has one fault: the first five vary the token under a good Host, the others vary the
  // Host under the right token.
  struct Case {
    const char* name;
    testing::Fields headers;
  } cases[] = {
      {"no token", {{"Host", host}}},
      {"empty token", {{"X-Mirelune-Token", ""}, {"Host", host}}},
      {"one digit off", {{"X-Mirelune-Token", flipped}, {"Host", host}}},
      {"prefix", {{"X-Mirelune-Token", token.substr(0, 32)}, {"Host", host}}},
      {"longer", {{"X-Mirelune-Token", token + "0"}, {"Host", host}}},
      {"host name", {{"X-Mirelune-Token", token}, {"Host", "localhost:" + port}}},
      {"no port", {{"X-Mirelune-Token", token}, {"Host", "127.0.0.1"}}},
      {"other port", {{"X-Mirelune-Token", token}, {"Host", "127.0.0.1:1"}}},
      {"rebinding name", {{"X-Mirelune-Token", token}, {"Host", "evil.example:" + port}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const char* path : {"/api/call", "/api/loaded"}) {
      // The body is a valid echo call, so the refusal can only come from the headers.
      auto res = post(path, R"({"method":"echo","args":[1]})", tc.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res.status, 403);
      // Token and Host faults get the same answer, which does not tell the caller which of the two
      // was wrong.
      EXPECT_EQ(json::parse(res.body), (json{{"ok", false}, {"error", "Geweigerd"}}));
    }
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(loaded.load(), 0);
}

TEST_F(BrowserModeTest, CallsAnswerOkOrError) {
  EXPECT_EQ(call(R"({"method":"echo","args":["a",[1,2],null]})"),
            (json{{"ok", true}, {"result", json::array({"a", json::array({1, 2}), nullptr})}}));
  EXPECT_EQ(call(R"({"method":"echo"})"), (json{{"ok", true}, {"result", json::array()}}));
  EXPECT_EQ(call(R"({"method":"nope","args":[]})"),
            (json{{"ok", false}, {"error", "Onbekende methode: nope"}}));
  EXPECT_EQ(call(R"({"method":"boom","args":[]})"),
            (json{{"ok", false}, {"error", "Interne fout: kapot"}}));
  // Key order of the answer is part of the wire form.
  auto res = post("/api/call", R"({"method":"echo","args":[]})", good());
  ASSERT_TRUE(res);
  // Compared as raw text, since parsing the body first would not pin its exact form.
  EXPECT_EQ(res.body, R"({"ok":true,"result":[]})");
  EXPECT_EQ(res.header("Content-Type"), "application/json");

  // A request that cannot be read gives 400, unlike a readable one whose method fails, which gives
  // 200 with ok false.
  for (const char* bad : {"", "{", R"({"args":[]})", R"({"method":"echo","args":5})"}) {
    SCOPED_TRACE(bad);
    auto r = post("/api/call", bad, good());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.status, 400);
    auto body = json::parse(r.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string());
  }
  auto other = post("/api/other", "{}", good());
  ASSERT_TRUE(other);
  EXPECT_EQ(other.status, 404);
}

TEST_F(BrowserModeTest, AnswersGoOutUncompressedWhateverTheBrowserAccepts) {
  // Compressing on loopback only costs time: Brotli made a 100 KB answer take 0.3 s.
  const std::string text(100000, 'x');
  // The braces around text make a one-element array, which echo returns as the result.
  const std::string call_body = json{{"method", "echo"}, {"args", {text}}}.dump();
  testing::Fields fields = good();
  fields.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
  auto res = post("/api/call", call_body, fields);
  ASSERT_TRUE(res);
  EXPECT_EQ(res.header("Content-Encoding"), "");
  // Not EXPECT_EQ: a compressed body would fill the log.
  EXPECT_TRUE(res.body == json({{"ok", true}, {"result", {text}}}).dump()) << res.body.size();
  std::ofstream(base / "ui" / "big.js") << text;
  // A file from disk, the bridge script and a path that does not exist: the rule holds for error
  // answers too.
  for (const char* path : {"/big.js", "/bridge.js", "/missing.js"}) {
    SCOPED_TRACE(path);
    auto file = testing::http_request(server->port(), "GET", path,
                                      {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file.header("Content-Encoding"), "");
    EXPECT_TRUE(file.body == testing::http_get(server->port(), path).body) << file.body.size();
  }
}

TEST_F(BrowserModeTest, PageLoadedNotificationReachesTheHook) {
  auto res = post("/api/loaded", "{}", good());
  ASSERT_TRUE(res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(loaded.load(), 1);
  // The notification is not a method call and must not reach the call handler.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(BrowserModeTest, BridgeScriptIsServed) {
  // SetUp writes no bridge.js into the folder, so this script does not come from the served files.
  auto res = testing::http_get(server->port(), "/bridge.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8");
  // The script must use the same header name and path that the server side checks, or no page
  // could sign its calls.
  EXPECT_NE(res.body.find("X-Mirelune-Token"), std::string::npos);
  EXPECT_NE(res.body.find("/api/loaded"), std::string::npos);
}

TEST_F(BrowserModeTest, SlowCallHoldsUpNeitherPollingNorFiles) {
  auto slow = std::async(std::launch::async,
                         [&] { return post("/api/call", R"({"method":"slow"})", good()); });
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  // The loop above ends once the handler has counted the slow call, so the timing starts with that
  // call held open.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call(R"({"method":"poll_events"})"), (json{{"ok", true}, {"result", json::array()}}));
    auto page = testing::http_get(server->port(), "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page.status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The slow call is still unanswered, which proves that the requests above ran alongside it.
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  released = true;
  auto res = slow.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res.body)["result"], "done");
}

TEST(ScriptedFolderChooser, AnswersLineByLineThenCancels) {
  testing::TempDir dir;
  const std::string tmpl = dir / "choices";
  // Binary mode keeps the bytes as written, so the third line really ends in CR LF and the chooser
  // has to drop the CR.
  std::ofstream(tmpl, std::ios::binary) << "/photos/inbox\n\n/photos/Map met spatie\r\n";
  ScriptedFolderChooser chooser(mirelune::testing::disk(), tmpl);
  EXPECT_EQ(chooser.choose_folder(), "/photos/inbox");
  EXPECT_EQ(chooser.choose_folder(), std::nullopt);  // empty line: cancelled
  EXPECT_EQ(chooser.choose_folder(), "/photos/Map met spatie");
  EXPECT_EQ(chooser.choose_folder(), std::nullopt);  // no line left
  // Appended after the chooser had already run out of lines: reaching the end must not be
  // remembered as final.
  std::ofstream(tmpl, std::ios::binary | std::ios::app) << "/later\n";
  EXPECT_EQ(chooser.choose_folder(), "/later");  // answers appended while running count
  // A file that cannot be read counts as a cancelled dialog, not as an error.
  EXPECT_EQ(
      ScriptedFolderChooser(mirelune::testing::disk(), "/nonexistent/choices").choose_folder(),
      std::nullopt);
}

}  // namespace
}  // namespace mirelune
