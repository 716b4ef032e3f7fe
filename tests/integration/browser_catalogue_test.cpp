// Browser mode with the real bridge object: every catalogue method that this build has is
// reachable over HTTP with its positional arguments and defaults.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/app_paths.hpp"
#include "platform/folder_opener.hpp"
#include "shell/api.hpp"
#include "shell/browser_bridge.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;

class BrowserCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirelune-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    inbox = (base / "Inbox").string();
    output = (base / "Uit").string();
    fs::create_directories(inbox);
    fs::create_directories(base / "app" / "ui");
    std::ofstream(base / "choices") << inbox << "\n\n" << output << "\n";
    AppPaths paths = compute_app_paths((base / "app").string(), (base / "appdata").c_str(),
                                       base.c_str(), nullptr);
    api = std::make_unique<Api>(ApiDeps{paths, nullptr, nullptr});
    api->set_window(std::make_shared<ScriptedFolderChooser>((base / "choices").string()));
    api->set_folder_opener(recording_folder_opener((base / "opened").string()));
    auto token = make_token();
    ASSERT_TRUE(token);
    bridge = std::make_unique<BrowserBridge>(
        [this](std::string_view m, const json& a) { return api->call(m, a); }, [] {}, *token);
    PageServerOptions options;
    options.root = paths.ui_dir;
    serve_bridge(options, *bridge);
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started);
    server = std::move(*started);
  }
  void TearDown() override {
    server.reset();
    api.reset();
    fs::remove_all(base);
  }

  json post(const json& body, const std::string& token) {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    auto res = c.Post("/api/call", {{"X-Mirelune-Token", token}}, body.dump(), "application/json");
    if (!res) return nullptr;
    return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }
  // The answer of a call that must succeed.
  json call(const std::string& method, json args) {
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

bool is_snapshot(const json& j) {
  return j.is_object() && !j.empty() && j.begin().key() == "inbox_folders" &&
         j.contains("settings");
}

TEST_F(BrowserCatalogueTest, EveryMethodIsReachableWithItsPositionalArguments) {
  const auto names = api->method_names();
  const std::set<std::string> have(names.begin(), names.end());
  // In the order of a session: each step's expectation follows from the steps before.
  struct Step {
    std::string method;
    json args;
    std::function<void(const json&)> check;
  };
  const std::string in = inbox, out = output;
  std::vector<Step> steps = {
      {"get_init_state", json::array(),
       [](const json& r) {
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
         EXPECT_EQ(r, in);
         std::ifstream opened(base / "opened");
         std::string line;
         std::getline(opened, line);
         EXPECT_EQ(line, in);
       }},
      {"check_review",
       {json::array({{{"filename", "weg.jpg"}, {"src_path", in + "/weg.jpg"}}})},
       [](const json& r) { EXPECT_EQ(r, json::array({false})); }},
      {"toggle_inbox_folder",
       {in, false},
       [](const json& r) { EXPECT_EQ(r["selected_inbox_folders"], json::array()); }},
      {"start_analyze", json::array(),
       [](const json& r) {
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
         EXPECT_EQ(r, (json{{"started", true}}));
       }},
      {"cancel_review", json::array(), [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"undo", json::array(), [](const json& r) { EXPECT_TRUE(is_snapshot(r)); }},
      {"get_thumbnail",
       {(base / "missing.jpg").string()},
       [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"poll_events", json::array(), [](const json& r) { EXPECT_TRUE(r.is_array()); }},
  };
  std::set<std::string> covered;
  for (const auto& step : steps) {
    if (!have.contains(step.method)) continue;
    SCOPED_TRACE(step.method + " " + step.args.dump());
    covered.insert(step.method);
    step.check(call(step.method, step.args));
  }
  // Nothing callable that the catalogue does not list.
  for (const auto& name : names) EXPECT_TRUE(covered.contains(name)) << name;
  EXPECT_TRUE(covered.contains("poll_events"));
  EXPECT_TRUE(covered.contains("get_state"));
}

TEST_F(BrowserCatalogueTest, WrongArgumentsAndUnknownNamesGetAMessage) {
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
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"]["ok"], false);
    ASSERT_TRUE(r["body"]["error"].is_string());
    EXPECT_FALSE(r["body"]["error"].get<std::string>().empty());
  }
}

TEST_F(BrowserCatalogueTest, WrongTokenChangesNothing) {
  auto r = post({{"method", "add_category"}, {"args", {"Stiekem"}}}, std::string(64, '0'));
  EXPECT_EQ(r["status"], 403);
  EXPECT_EQ(r["body"]["ok"], false);
  const auto state = call("get_state", json::array());
  for (const auto& c : state["categories"]) EXPECT_NE(c, "Stiekem");
  EXPECT_FALSE(fs::exists(api->paths().settings_path));  // nothing was saved
}

}  // namespace
}  // namespace mirelune
