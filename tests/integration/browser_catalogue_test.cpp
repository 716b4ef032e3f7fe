// Browser mode with the real bridge object: every catalogue method that this build has is
// reachable over HTTP with its positional arguments and defaults.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api_access.hpp"
#include "common/app_paths.hpp"
#include "common/json_limits.hpp"
#include "platform/file_system.hpp"
#include "platform/folder_opener.hpp"
#include "shell/api.hpp"
#include "shell/browser_bridge.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, Api, bridge and HTTP server, so no test sees the
// settings or events of another. A request runs from the server to the bridge and from there
// through the two lambdas into api, which is why all three must exist before the first post and
// why the server goes first at the end.
class BrowserCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/mirelune-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    inbox = (base / "Inbox").string();
    output = (base / "Uit").string();
    fs::create_directories(inbox);
    fs::create_directories(base / "app" / "ui");
    // Three answers for the folder dialogs, one a line: the inbox, an empty line that stands for a
    // cancelled dialog, and the output folder.
    std::ofstream(base / "choices") << inbox << "\n\n" << output << "\n";
    AppPaths paths = compute_app_paths((base / "app").string(), (base / "appdata").c_str(),
                                       base.c_str(), nullptr);
    Environment env = mirelune::testing::system_disk_environment();
    env.folder_opener = recording_folder_opener((base / "opened").string());
    // The two null pointers are the account client and the image preparer. These tests run without
    // either, so they need no backend and decode no photo.
    api = std::make_unique<Api>(ApiDeps{paths, nullptr, nullptr, std::move(env)});
    api->set_window(std::make_shared<ScriptedFolderChooser>(mirelune::testing::disk(),
                                                            (base / "choices").string()));
    auto token = make_token();
    ASSERT_TRUE(token);
    // The first lambda serves method calls, the second the report that a page has loaded. There
    // join comes before push_to, so that the page is known by the time its own start-up event is
    // addressed to it.
    bridge = std::make_unique<BrowserBridge>(
        [this](std::string_view m, const json& a) { return api->call(m, a); },
        [this](const std::string& page) {
          ApiTestAccess::events(*api).join(page);
          ApiTestAccess::events(*api).push_to(page, "initState", json{{"needs_login", true}});
        },
        *token);
    PageServerOptions options;
    options.root = paths.ui_dir;
    options.files = system_file_system();
    // The options have to be complete here, because the next statement moves them into the server.
    serve_bridge(options, *bridge);
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started);
    server = std::move(*started);
  }
  // The server stops first: a request that still came in would run through the bridge into an Api
  // that is already gone.
  void TearDown() override {
    server.reset();
    api.reset();
    fs::remove_all(base);
  }

  // Gives the HTTP status and the parsed body, or null when no answer came within ten seconds.
  // Looking up "status" in that null gives null again, so a caller's comparison with 200 fails as
  // an ordinary expectation. A body that is not JSON becomes a discarded value instead of an
  // exception.
  json post(const json& body, const std::string& token) {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    auto res = c.Post("/api/call", {{"X-Mirelune-Token", token}}, body.dump(), "application/json");
    if (!res) return nullptr;
    return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }
  // The answer of a call that must succeed.
  json call(const std::string& method, json args) {
    // A refused call fails the test here with the method's name and the whole answer, but the
    // function still returns, so the caller's check runs on whatever "result" holds.
    auto r = post({{"method", method}, {"args", std::move(args)}}, bridge->token());
    EXPECT_EQ(r["status"], 200) << method;
    EXPECT_EQ(r["body"]["ok"], true) << method << ": " << r["body"].dump();
    return r["body"]["result"];
  }

  fs::path base;
  std::string inbox, output;
  std::unique_ptr<Api> api;
  std::unique_ptr<BrowserBridge> bridge;
  std::unique_ptr<PageServer> server;
};

// Looks at the first key and not only at its presence, so it also guards the key order: sorted by
// name, "categories" would come before "inbox_folders".
bool is_snapshot(const json& j) {
  return j.is_object() && !j.empty() && j.begin().key() == "inbox_folders" &&
         j.contains("settings");
}

TEST_F(BrowserCatalogueTest, EveryMethodIsReachableWithItsPositionalArguments) {
  // The list comes from the running Api, so the test follows what this build offers and not a
  // fixed list.
  const auto names = api->method_names();
  const std::set<std::string> have(names.begin(), names.end());
  // In the order of a session: each step's expectation follows from the steps before.
  struct Step {
    std::string method;
    // A braced list of plain values becomes a JSON array, the positional arguments. A call without
    // arguments needs json::array(), because empty braces would make null.
    json args;
    std::function<void(const json&)> check;
  };
  const std::string in = inbox, out = output;
  // The scripted folder choices are used up in this order: add_inbox_folder takes the inbox,
  // change_category_location meets the empty line and select_output_folder takes the output
  // folder. Moving one of these steps, or adding another that opens a dialog, shifts the answers
  // of the rest.
  std::vector<Step> steps = {
      {"get_init_state", json::array(),
       [](const json& r) {
         // The extra parentheses keep the preprocessor from splitting the braced value at its
         // comma into two macro arguments.
         EXPECT_EQ(r, (json{{"needs_login", true}}));
       }},
      {"get_state", json::array(), [](const json& r) { EXPECT_TRUE(is_snapshot(r)); }},
      {"select_item", {"any"}, [](const json& r) { EXPECT_TRUE(is_snapshot(r)); }},
      {"add_category",
       {"Reizen"},
       [](const json& r) { EXPECT_EQ(r["categories"].back(), "Reizen"); }},
      {"add_category", json::array(),  // the default name "" adds nothing
       [](const json& r) { EXPECT_EQ(r["categories"].back(), "Reizen"); }},
      {"remove_category",
       {"Reizen"},
       [](const json& r) { EXPECT_NE(r["categories"].back(), "Reizen"); }},
      {"add_inbox_folder", json::array(),
       [in](const json& r) { EXPECT_EQ(r["inbox_folders"], json::array({in})); }},
      {"open_folder",
       {"inbox", in},
       [in, this](const json& r) {
         // The recording opener writes the folder to a file instead of showing it, so the first
         // line of that file tells which path reached the opener.
         EXPECT_EQ(r, in);
         std::ifstream opened(base / "opened");
         std::string line;
         std::getline(opened, line);
         EXPECT_EQ(line, in);
       }},
      {"save_review",
       {json::array({{{"item", {{"filename", "weg.jpg"}, {"src_path", in + "/weg.jpg"}}}}}),
        json::object()},
       [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"get_review", json::array(),  // its photo is not there
       [](const json& r) { EXPECT_EQ(r["expired"], true); }},
      {"restore_review", json::array(), [](const json& r) { EXPECT_EQ(r["review"], nullptr); }},
      {"apply_name_options",
       {json::array()},
       [](const json& r) {
         EXPECT_EQ(r, (json{{"updated", json::array()}}));
       }},
      {"toggle_inbox_folder",
       {in, false},
       [](const json& r) { EXPECT_EQ(r["selected_inbox_folders"], json::array()); }},
      {"start_analyze", json::array(),
       [](const json& r) {
         // This error follows from the step before: the only inbox folder was just switched off,
         // so nothing is selected. With the folder still on, the answer would be another one.
         EXPECT_EQ(r, (json{{"error", "Geen inbox-mappen geselecteerd"}}));
       }},
      {"cancel_analyze", json::array(), [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"change_category_location",
       {"Familie"},  // the dialog is cancelled
       [](const json& r) { EXPECT_EQ(r["category_locations"], json::object()); }},
      {"remove_inbox_folder",
       {in},
       [](const json& r) { EXPECT_EQ(r["inbox_folders"], json::array()); }},
      {"get_settings", json::array(), [](const json& r) { EXPECT_EQ(r["language"], "nl"); }},
      {"save_setting", {"add_exif_date", true}, [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"select_output_folder", json::array(),
       [out](const json& r) { EXPECT_EQ(r["output_folder"], out); }},
      {"clear_output_folder", json::array(),
       [](const json& r) { EXPECT_EQ(r["output_folder"], ""); }},
      {"clear_processed", json::array(), [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"get_log", json::array(), [](const json& r) { EXPECT_TRUE(r.is_array()); }},
      {"sign_up", {"a@example.org", "geheim123"}, [](const json& r) { EXPECT_EQ(r, true); }},
      {"sign_in", {"a@example.org", "geheim123"}, [](const json& r) { EXPECT_EQ(r, true); }},
      {"request_password_reset", {"a@example.org"}, [](const json& r) { EXPECT_EQ(r, true); }},
      {"sign_out", json::array(), [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"rename_selection",
       {json::array()},
       [](const json& r) {
         EXPECT_EQ(r, (json{{"updated", json::array()}}));
       }},
      {"confirm_review",
       {json::array()},
       [](const json& r) {
         // The answer only says that the work began, even for an empty list.
         EXPECT_EQ(r, (json{{"started", true}}));
       }},
      {"check_destinations",
       {json::array()},
       [](const json& r) {
         EXPECT_EQ(r, (json{{"results", json::array()}}));
       }},
      {"cancel_review", json::array(), [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"undo", json::array(), [](const json& r) { EXPECT_TRUE(is_snapshot(r)); }},
      {"get_thumbnail",
       {(base / "missing.jpg").string()},
       [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"get_history", json::array(), [](const json& r) { EXPECT_EQ(r, json::array()); }},
      {"undo_moves",
       {"onbekend", json::array()},
       [](const json& r) {
         // An unknown id is not refused in the answer itself, which again only reports the start.
         EXPECT_EQ(r, (json{{"started", true}}));
       }},
      {"poll_events", json::array(), [](const json& r) { EXPECT_TRUE(r.is_array()); }},
  };
  std::set<std::string> covered;
  for (const auto& step : steps) {
    // A step for a method that this build lacks is skipped. The loop after this one checks the
    // other direction, so a new method without a step here fails the test.
    if (!have.contains(step.method)) continue;
    SCOPED_TRACE(step.method + " " + step.args.dump());
    covered.insert(step.method);
    step.check(call(step.method, step.args));
  }
  // Nothing callable that the catalogue does not list.
  for (const auto& name : names) EXPECT_TRUE(covered.contains(name)) << name;
  // These two must be there in every build. Without them an empty method list would skip each step
  // and still pass.
  EXPECT_TRUE(covered.contains("poll_events"));
  EXPECT_TRUE(covered.contains("get_state"));
}

TEST_F(BrowserCatalogueTest, WrongArgumentsAndUnknownNamesGetAMessage) {
  // In turn: two arguments of the wrong type, a missing required argument, a number for a name, an
  // internal-looking name and a name that does not exist.
  const json bad[] = {
      {{"method", "toggle_inbox_folder"}, {"args", {1, "ja"}}},
      {{"method", "remove_category"}, {"args", json::array()}},
      {{"method", "add_category"}, {"args", {5}}},
      {{"method", "_build_state"}, {"args", json::array()}},
      {{"method", "no_such_method"}, {"args", json::array()}},
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body.dump());
    auto r = post(body, bridge->token());
    // A well-formed request whose call fails is still HTTP 200. The failure is told by "ok" and
    // "error" in the body, and the page can show that text.
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"]["ok"], false);
    ASSERT_TRUE(r["body"]["error"].is_string());
    EXPECT_FALSE(r["body"]["error"].get<std::string>().empty());
  }
}

// nested(2) gives "[[0]]". The inner value adds no level of its own, so nested(8) has a json_depth
// of 8.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Three stages on one server: raw request bodies, then each method with arguments of the wrong
// kind, and at the end an ordinary call that shows the same Api still works.
TEST_F(BrowserCatalogueTest, HostileBodiesEachGetAnAnswerAndNothingCrashes) {
  // Raw bodies: each is refused with a message (or answered), never a crash or a hang.
  struct Raw {
    const char* name;
    std::string body;
    // 400 is for a body that cannot be read as a request and 413 for one that is too large. 200
    // means that the request was read and answered, which includes a refusal of the method name,
    // as with the name that holds a NUL.
    int status;
  };
  const std::vector<Raw> raws = {
      {"100,000 deep args", R"({"method":"get_state","args":)" + nested(100000) + "}", 400},
      {"save_setting 70,000 deep",
       R"({"method":"save_setting","args":["k",)" + nested(70000) + "]}", 400},
      {"deep object", std::string(50000, '{') + std::string(50000, '}'), 400},
      {"over the size limit", std::string(9u << 20, ' '), 413},
      {"not JSON", "{", 400},
      {"null", "null", 400},
      {"an array", "[1,2]", 400},
      {"method a number", R"({"method":5})", 400},
      {"args an object", R"({"method":"get_state","args":{}})", 400},
      {"invalid UTF-8 in the name", "{\"method\":\"get\xff\xfe\"}", 400},
      {"NUL in the name", std::string(R"({"method":"get_state\u0000x"})"), 200},
      {"60 deep is fine", R"({"method":"get_state","args":)" + nested(60) + "}", 200},
      {"half a million numbers",
       R"({"method":"get_state","args":[)" +
           [] {
             std::string s = "0";
             // This makes 500,001 numbers in 1,000,001 characters: very wide but only one level
             // deep, and well below the 9 MiB body that is refused for its size.
             for (int i = 0; i < 500000; ++i) s += ",1";
             return s;
           }() +
           "]}",
       200},
  };
  httplib::Client c("127.0.0.1", server->port());
  c.set_read_timeout(20, 0);
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw.name);
    auto res =
        c.Post("/api/call", {{"X-Mirelune-Token", bridge->token()}}, raw.body, "application/json");
    // Must be fatal, since res is empty when the connection broke or timed out and the next line
    // reads through it.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, raw.status);
    // An answer to an oversized body is held to its status only; its text need not be the bridge's
    // JSON.
    if (raw.status == 413) continue;
    const json answer = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << res->body.substr(0, 100);
    if (answer["ok"] == false) {
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
  }

  // Every method with arguments of every wrong kind: an answer each, ok or a message.
  const json hostile_args[] = {
      json::array(),
      {nullptr},
      {1e308, -1},
      {true, true, true},
      {std::string(100000, 'x')},
      {json::array(), json::object()},
      {json::parse(nested(40))},
      {json::array({1, "a", nullptr, json::object(), json::array({json::object()})})},
      {json{{"src_path", 5}, {"items", json::array()}}},
  };
  // Pairs each listed method with each of the nine argument lists, so a method added later is
  // tried without a change here.
  for (const auto& name : api->method_names()) {
    for (const auto& args : hostile_args) {
      SCOPED_TRACE(name + " " + args.dump().substr(0, 60));
      auto r = post({{"method", name}, {"args", args}}, bridge->token());
      // These bodies are all well-formed requests with the right token, so complaints about the
      // arguments belong in "ok" and "error" and not in the status.
      ASSERT_EQ(r["status"], 200);
      ASSERT_TRUE(r["body"]["ok"].is_boolean());
      if (r["body"]["ok"] == false) {
        EXPECT_TRUE(r["body"]["error"].is_string());
      }
    }
  }
  EXPECT_TRUE(is_snapshot(call("get_state", json::array())));
}

TEST_F(BrowserCatalogueTest, SaveSettingKeepsTheFileSmall) {
  struct Case {
    const char* name;
    json args;
    bool ok;
  };
  // The cases sit on both sides of each bound: 64 and 65 bytes for a key, 8 and 9 levels for a
  // value. For size the JSON text counts, with its quotes: 16,382 letters and two quotes are
  // exactly 16,384 bytes and pass, while 16,384 letters make 16,386 and are refused.
  const std::vector<Case> cases = {
      {"a new key", {"theme", "donker"}, true},
      {"key of 64 bytes", {std::string(64, 'k'), 1}, true},
      {"key of 65 bytes", {std::string(65, 'k'), 1}, false},
      {"empty key", {"", 1}, false},
      {"value 8 deep", {"deep", json::parse(nested(8))}, true},
      {"value 9 deep", {"deep", json::parse(nested(9))}, false},
      {"the 40,000 deep value that once wrote 3.2 GB", {"deep", json::parse(nested(60))}, false},
      {"value of 16 kB", {"big", std::string((16u << 10) - 2, 'v')}, true},
      {"value over 16 kB", {"big", std::string(16u << 10, 'v')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post({{"method", "save_setting"}, {"args", c.args}}, bridge->token());
    EXPECT_EQ(r["body"]["ok"], c.ok) << r["body"].dump().substr(0, 200);
    if (!c.ok) {
      // The prefix shows that save_setting itself refused the value, and not the reading of the
      // request before it.
      EXPECT_TRUE(r["body"]["error"].get<std::string>().starts_with("save_setting: "));
    }
  }
  // Many large keys: refused once all options together would pass their bound.
  int refused = 0;
  // The 20 values come to 300,000 bytes. Beside "big" with its 16,382 letters only five of them
  // fit below 102,400 bytes: 91,382 with five, 106,382 with six. So more than ten refusals are
  // certain as long as the bound works.
  for (int i = 0; i < 20; ++i) {
    auto r = post(
        {{"method", "save_setting"}, {"args", {"k" + std::to_string(i), std::string(15000, 'v')}}},
        bridge->token());
    if (r["body"]["ok"] == false) ++refused;
  }
  EXPECT_GT(refused, 10);
  EXPECT_LT(fs::file_size(ApiTestAccess::paths(*api).settings_path), 100u << 10);
  // A refused value changed nothing: the options still hold what was accepted.
  const json settings = call("get_settings", json::array());
  EXPECT_EQ(settings["theme"], "donker");
  // "deep" was accepted with 8 levels and then refused with 9 and 60. A depth of 8 means that the
  // refused values did not replace it.
  EXPECT_EQ(json_depth(settings["deep"]), 8u);
}

TEST_F(BrowserCatalogueTest, TwoTabsBothGetReviewReadyAndEachItsOwnStartUpState) {
  // Reports a page as loaded, which runs the fixture's second lambda: the page joins the event
  // queue and gets its own "initState".
  auto load = [&](const std::string& page) {
    httplib::Client c("127.0.0.1", server->port());
    auto res = c.Post("/api/loaded", {{"X-Mirelune-Token", bridge->token()}},
                      json{{"page", page}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  };
  // A poll takes the waiting events out of that page's queue, so a second poll returns only what
  // came since the first.
  auto events_of = [&](const std::string& page) {
    std::vector<std::string> names;
    for (const auto& r : call("poll_events", {page})) names.push_back(r["event"]);
    return names;
  };
  using V = std::vector<std::string>;
  load("tab-a");
  EXPECT_EQ(events_of("tab-a"), V{"initState"});
  load("tab-b");
  // push names no page and reaches both tabs that have joined. Tab-a has already polled its
  // start-up event away, so it has one event waiting, and tab-b has two, in the order they were
  // pushed.
  ApiTestAccess::events(*api).push("reviewReady", {{"results", json::array()}});
  EXPECT_EQ(events_of("tab-a"), V{"reviewReady"});  // not the other tab's start-up state
  EXPECT_EQ(events_of("tab-b"), V({"initState", "reviewReady"}));
  // A page name of 65 bytes is refused.
  EXPECT_EQ(post({{"method", "poll_events"}, {"args", {std::string(65, 'p')}}},
                 bridge->token())["body"]["ok"],
            false);
}

TEST_F(BrowserCatalogueTest, WrongTokenChangesNothing) {
  auto r = post({{"method", "add_category"}, {"args", {"Stiekem"}}}, std::string(64, '0'));
  // The refusal has to come before the method runs. The state and the settings file are then
  // checked separately, as a change could reach one without the other.
  EXPECT_EQ(r["status"], 403);
  EXPECT_EQ(r["body"]["ok"], false);
  const auto state = call("get_state", json::array());
  for (const auto& c : state["categories"]) EXPECT_NE(c, "Stiekem");
  EXPECT_FALSE(fs::exists(ApiTestAccess::paths(*api).settings_path));  // nothing was saved
}

}  // namespace
}  // namespace mirelune
