/*
 * Calls the bridge's methods through Api::call and checks the JSON answers, the refusal texts and
 * the files left in the settings folder. A Fixture holds a temporary folder with a scripted
 * account, folder chooser and optional opener; a test fills these in, gets an Api from make, and
 * reads them afterwards to see what was asked. ApiTestAccess sets or reads the sign-in, events and
 * figures directly. Several checks compare dump() text, so the order of keys counts as well as
 * their values.
 */
#include "shell/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "api_access.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "null_account.hpp"
#include "platform/folder_opener.hpp"
#include "shell/folder_chooser.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Answers the dialog from a script; an empty script, or nullopt, is a cancel.
class ScriptedChooser : public FolderChooser {
 public:
  // Used from the front, one answer per dialog, so the order must match the order in which a test
  // opens dialogs.
  std::deque<std::optional<std::string>> answers;
  int calls = 0;
  std::optional<std::string> choose_folder() override {
    // Counted before the script is looked at, so a cancelled dialog counts as opened too.
    ++calls;
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Stands in for the sign-in service. With both replies left at null it acts as if there is no
// stored sign-in and no profile.
class FakeAccount : public testing::NullAccount {
 public:
  json session = nullptr;
  json profile = nullptr;
  bool throw_on_restore = false;
  std::string asked_user;
  int restores = 0;
  json restore_session() override {
    // Counted before the possible throw, so a failed attempt is counted as well.
    ++restores;
    if (throw_on_restore) throw std::runtime_error("netwerk weg");
    return session;
  }
  json get_profile(const std::string& user_id) override {
    // Kept so a test can check that the profile is requested for the user named in the restored
    // session.
    asked_user = user_id;
    return profile;
  }
};

// The account and chooser are shared pointers, so a test can change their replies and read their
// records while an Api uses them.
struct Fixture {
  TempDir dir;
  AppPaths paths;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
  std::shared_ptr<FolderOpener> opener;  // the file manager the bridge is made with

  Fixture() {
    paths = compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
  }
  // Builds an Api on the fixture's settings folder. The opener is read at this moment, so a test
  // must set it before calling make; with_account=false gives an Api that has no account at all.
  std::unique_ptr<Api> make(bool with_account = true) {
    Environment env = mirelune::testing::system_disk_environment();
    env.folder_opener = opener;
    auto api = std::make_unique<Api>(
        ApiDeps{paths, with_account ? account : nullptr, nullptr, std::move(env)});
    api->set_window(chooser);
    return api;
  }
  // Creates the folder first, so an empty list of names would still leave an existing, empty
  // folder. The contents are a single letter: the tests here count photos by name.
  void photos(const std::string& folder, std::initializer_list<const char*> names) {
    std::filesystem::create_directories(folder);
    for (const char* n : names) write_file(folder + "/" + n, "x");
  }
};

// A path as the program writes it: with the system's own separator.
std::string native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

// For calls that must succeed. An error marks the test as failed with the method and message, but
// the test runs on with a null value.
json ok(Api& api, std::string_view method, json args = json::array()) {
  auto r = api.call(method, args);
  EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error());
  return r ? *r : json();
}

TEST(Api, CallAnswersErrorsAsValues) {
  Fixture f;
  auto api = f.make();
  struct Case {
    const char* method;
    json args;
    const char* message;
  };
  // Covers an unknown name, a missing argument, arguments of the wrong type at either position,
  // and an argument set that is not a list. A name with a leading underscore is answered like any
  // unknown one.
  const Case cases[] = {
      {"bestaat_niet", json::array(), "Onbekende methode: bestaat_niet"},
      {"_build_state", json::array(), "Onbekende methode: _build_state"},
      {"remove_category", json::array(), "remove_category: Argument 1 ontbreekt"},
      {"remove_category", json::array({5}),
       "remove_category: Argument 1 moet tekst zijn, niet een getal"},
      {"toggle_inbox_folder", json::array({"/a", "ja"}),
       "toggle_inbox_folder: Argument 2 moet een boolean zijn, niet tekst"},
      {"add_category", json::array({json::array()}),
       "add_category: Argument 1 moet tekst zijn, niet een lijst"},
      {"save_setting", json::array({"k"}), "save_setting: Argument 2 ontbreekt"},
      {"get_state", json::object(), "Argumenten van get_state moeten een lijst zijn"},
  };
  // Calls the Api directly rather than through ok(), because here an error is the expected result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = api->call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  // Null arguments count as none.
  EXPECT_TRUE(api->call("get_log", nullptr).has_value());
}

TEST(Api, MethodTableHoldsTheCoreAndLibraryMethods) {
  Fixture f;
  auto api = f.make();
  auto names = api->method_names();
  // Checks that these names are present without fixing the full list, so a new method does not
  // break the test.
  for (const char* m :
       {"poll_events", "get_log", "get_state", "select_item", "get_init_state", "get_settings",
        "save_setting", "select_output_folder", "clear_output_folder", "toggle_inbox_folder",
        "add_inbox_folder", "remove_inbox_folder", "add_category", "remove_category",
        "change_category_location", "clear_processed"})
    EXPECT_NE(std::ranges::find(names, m), names.end()) << m;
  for (const auto& n : names) EXPECT_NE(n.front(), '_') << n;
}

TEST(Api, PollEventsAndLog) {
  Fixture f;
  auto api = f.make();
  // Nothing is queued by building the Api, so the two events below come from the two log calls.
  EXPECT_EQ(ok(*api, "poll_events"), json::array());
  ApiTestAccess::events(*api).log("één");
  ApiTestAccess::events(*api).log("fout", "error");
  json events = ok(*api, "poll_events");
  ASSERT_EQ(events.size(), 2u);
  // The kind was left out in the first log call and becomes "info".
  EXPECT_EQ(events[0].dump(), R"({"event":"log","data":{"message":"één","kind":"info"}})");
  // A poll takes the events away, while get_log on the next line still gives both entries.
  EXPECT_EQ(ok(*api, "poll_events"), json::array());
  EXPECT_EQ(ok(*api, "get_log").dump(), R"([["één","info"],["fout","error"]])");
}

TEST(Api, StateOfAFreshStart) {
  Fixture f;
  auto api = f.make();
  json s = ok(*api, "get_state");
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this fixes the order in which the state
  // is put together as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "inbox_folders", "selected_inbox_folders", "categories", "folder_counts",
                      "folder_left_out", "cat_counts", "category_locations", "stat_processed",
                      "stat_tokens", "has_undo", "api_configured", "email", "settings", "name",
                      "stat_undone", "stat_failed", "stat_undo_failed", "missing_inbox_folders"}));
  EXPECT_EQ(s["folder_counts"], json::object());
  EXPECT_EQ(s["cat_counts"], json::object());
  // Null means there is no figure to show, which is different from a count of zero.
  EXPECT_TRUE(s["stat_processed"].is_null());
  EXPECT_TRUE(s["stat_tokens"].is_null());
  EXPECT_TRUE(s["stat_failed"].is_null());
  EXPECT_TRUE(s["stat_undo_failed"].is_null());
  EXPECT_EQ(s["has_undo"], false);
  EXPECT_EQ(s["api_configured"], false);
  EXPECT_TRUE(s["email"].is_null());
  EXPECT_EQ(s["settings"], default_settings());
  // A name that matches nothing changes nothing: the answer is the same state.
  EXPECT_EQ(ok(*api, "select_item", json::array({"whatever"})), s);
  // Asking for the state must not write the settings; the file appears with the first real change.
  EXPECT_FALSE(std::filesystem::exists(f.paths.settings_path));
}

TEST(Api, FolderAndCategoryCounts) {
  Fixture f;
  const std::string root = f.dir / "photos";
  // The second path ends in a slash on purpose for the checks below: it must keep its own key in
  // the counts and still lead to the same parent folder.
  const std::string in1 = root + "/inbox1", in2 = root + "/inbox2/";
  // Two of these count, a.jpg and b.JPG, so case does not matter. The .gif, .heic and .txt files
  // do not count, nor does ".jpg", which has no name before the extension.
  f.photos(in1, {
                    "a.jpg", "b.JPG", "c.gif", "d.heic", "notes.txt", ".jpg",
#ifndef _WIN32
                    "e.jpg ",  // Windows drops a trailing space from a name it is given
#endif
                });
  std::filesystem::create_directories(in1 + "/sub.png");  // a folder that passes by name
  f.photos(in2, {"x.png"});
  f.photos(root + "/Feest", {"1.jpg", "2.webp"});
  f.photos(root + "/Natuur", {"only.txt"});
  f.photos(f.dir / "custom", {"c1.bmp", "c2.jpeg", "c3.png"});
  // The first three answers serve the three add_inbox_folder calls; the fourth is for
  // change_category_location further down.
  f.chooser->answers = {in1, in2, std::string(f.dir / "gone"), f.dir / "custom"};
  auto api = f.make();
  ok(*api, "add_inbox_folder");
  ok(*api, "add_inbox_folder");
  ok(*api, "add_inbox_folder");
  json s = ok(*api, "get_state");
  EXPECT_EQ(s["folder_counts"][in1], 3);  // a.jpg, b.JPG, sub.png
  EXPECT_EQ(s["folder_counts"][in2], 1);
  // A listed folder that does not exist still gets an entry, with a count of 0.
  EXPECT_EQ(s["folder_counts"][f.dir / "gone"], 0);
  // A folder that is gone is told apart from an empty one.
  EXPECT_EQ(s["missing_inbox_folders"], json::array({f.dir / "gone"}));
  // Both inboxes share root/Feest: counted once. Natuur holds no photo: absent.
  EXPECT_EQ(s["cat_counts"].dump(), R"({"Feest":2})");

  // Takes the last scripted answer, the custom folder, which holds three photos: .bmp, .jpeg and
  // .png.
  ok(*api, "change_category_location", json::array({"Familie"}));
  s = ok(*api, "get_state");
  EXPECT_EQ(s["cat_counts"].dump(), R"({"Familie":3,"Feest":2})");
  EXPECT_EQ(s["category_locations"].dump(), json({{"Familie", f.dir / "custom"}}).dump());

  // With output_folder set, each category's folder below it counts once.
  f.photos(f.dir / "out/Feest", {"p.jpg"});
  // Feest drops from 2 to 1 because it is now counted below the output folder. Familie stays at 3,
  // as its own location goes before the output folder.
  ok(*api, "save_setting", json::array({"output_folder", f.dir / "out"}));
  s = ok(*api, "get_state");
  EXPECT_EQ(s["cat_counts"].dump(), R"({"Familie":3,"Feest":1})");

  // Without inbox folders no location is computed, custom ones included.
  for (const auto& folder : {in1, in2, std::string(f.dir / "gone")})
    ok(*api, "remove_inbox_folder", json::array({folder}));
  s = ok(*api, "get_state");
  EXPECT_EQ(s["cat_counts"], json::object());
  EXPECT_EQ(s["folder_counts"], json::object());
}

TEST(Api, NonUtf8FileNamesAreCountedAndJsonStaysValid) {
  Fixture f;
  const std::string in = f.dir / "inbox";
  // \xE9 on its own is not valid UTF-8. The file name only adds to a count, so it never has to be
  // put into JSON.
  f.photos(in, {"caf\xE9.jpg", "ok.jpg"});
  // Here the folder path itself is not valid UTF-8, and a path would have to appear in the state,
  // so the second folder is refused.
  f.chooser->answers = {in, std::string(f.dir / "caf\xE9")};
  auto api = f.make();
  ok(*api, "add_inbox_folder");
  json s = ok(*api, "add_inbox_folder");  // refused, with a message
  EXPECT_EQ(s["inbox_folders"].size(), 1u);
  EXPECT_EQ(s["folder_counts"][in], 2);
  // dump() throws on invalid UTF-8 by default, so this shows that no raw bytes reached the state.
  EXPECT_NO_THROW(s.dump());
  json log = ok(*api, "get_log");
  // The accepted folder logs nothing; the single entry is the refusal, in a form that can be
  // written as JSON.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][1], "error");
  EXPECT_NO_THROW(log.dump());
}

TEST(Api, StatsUndoAndSignedInState) {
  Fixture f;
  auto api = f.make();
  // Three photos and zero tokens: the state shows 3 for the first and null for the second, so a
  // zero token count is treated as no figure.
  ApiTestAccess::figures(*api).set(3, 0);
  write_file(f.paths.undo_path, "kapot");  // damaged journal still counts
  ApiTestAccess::sign_in(*api).set_session(
      {{"access_token", "t"}, {"user_id", "u"}, {"email", "s@x.nl"}});
  ApiTestAccess::sign_in(*api).set_profile({{"naam", "An"}});
  json s = ok(*api, "get_state");
  EXPECT_EQ(s["stat_processed"], 3);
  EXPECT_TRUE(s["stat_tokens"].is_null());
  EXPECT_EQ(s["has_undo"], true);
  EXPECT_EQ(s["api_configured"], true);
  EXPECT_EQ(s["email"], "s@x.nl");  // the profile has none
  EXPECT_EQ(s["name"], "An");
  ApiTestAccess::sign_in(*api).set_profile({{"naam", "An"}, {"email", "p@x.nl"}});
  // The profile's address now goes before the session's, which was only used while the profile had
  // none.
  EXPECT_EQ(ok(*api, "get_state")["email"], "p@x.nl");
  EXPECT_EQ(ApiTestAccess::sign_in(*api).access_token(), "t");
  std::filesystem::remove(f.paths.undo_path);
  // The journal is looked for again with each state, so removing the file is noticed without a
  // restart.
  EXPECT_EQ(ok(*api, "get_state")["has_undo"], false);
}

TEST(Api, InitStateNeedsLoginOnEveryFailure) {
  struct Case {
    const char* name;
    json session;
    json profile;
    bool throws;
  };
  const json good_session = {
      {"access_token", "t"}, {"refresh_token", "r"}, {"user_id", "u1"}, {"email", "a@b.nl"}};
  // Each case fails at a different point: no usable session, a session without a user id, a
  // missing or unusable profile, or an exception from the account.
  const Case cases[] = {
      {"no stored sign-in", nullptr, {{"naam", "An"}}, false},
      {"empty session", json::object(), {{"naam", "An"}}, false},
      {"session without user", {{"access_token", "t"}}, {{"naam", "An"}}, false},
      {"no profile", good_session, nullptr, false},
      {"empty profile", good_session, json::object(), false},
      {"profile not an object", good_session, "An", false},
      {"backend throws", good_session, {{"naam", "An"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so a sign-in left behind by one cannot hide a failure in the
    // next.
    Fixture f;
    f.account->session = c.session;
    f.account->profile = c.profile;
    f.account->throw_on_restore = c.throws;
    auto api = f.make();
    // The answer holds needs_login and nothing else; the rest of the state is not sent along
    // before sign-in.
    EXPECT_EQ(ok(*api, "get_init_state").dump(), R"({"needs_login":true})");
    EXPECT_EQ(*ApiTestAccess::sign_in(*api).session(), json::object());  // still signed out
    // Some cases did get a session from the account. Without a usable profile it is not kept, so
    // there is no half sign-in.
    EXPECT_EQ(*ApiTestAccess::sign_in(*api).profile(), json::object());
    EXPECT_EQ(testing::poll(*api), json::array());  // nothing pushed or logged
  }
  Fixture f;
  auto api = f.make(/*with_account=*/false);
  EXPECT_EQ(ok(*api, "get_init_state").dump(), R"({"needs_login":true})");
}

TEST(Api, InitStateRestoresTheSignIn) {
  Fixture f;
  f.account->session = {
      {"access_token", "t"}, {"refresh_token", "r"}, {"user_id", "u1"}, {"email", "a@b.nl"}};
  f.account->profile = {{"naam", "An"}, {"email", ""}};
  auto api = f.make();
  // Restores the session, asks for the profile of its user, and answers with the full state in one
  // call.
  json init = ok(*api, "get_init_state");
  EXPECT_EQ(f.account->asked_user, "u1");
  EXPECT_EQ(*ApiTestAccess::sign_in(*api).session(), f.account->session);
  EXPECT_EQ(*ApiTestAccess::sign_in(*api).profile(), f.account->profile);
  ASSERT_TRUE(init.is_object());
  EXPECT_EQ(init.begin().key(), "needs_login");
  EXPECT_EQ(init["needs_login"], false);
  json state = ok(*api, "get_state");
  // Rebuilds the expected answer as needs_login followed by the keys of get_state in their own
  // order, because the texts are compared.
  json expected = {{"needs_login", false}};
  for (auto& [k, v] : state.items()) expected[k] = v;
  EXPECT_EQ(init.dump(), expected.dump());
  EXPECT_EQ(init["email"], "a@b.nl");  // empty profile e-mail falls back to the session's
  EXPECT_EQ(init["api_configured"], true);
}

// A reload asks for the start-up state again: the sign-in of this run stands, also without a
// credential store to restore it from, and no refresh token is spent on it.
TEST(Api, InitStateKeepsTheSignInThisRunHolds) {
  Fixture f;
  f.account->session = {{"access_token", "other"}, {"user_id", "u9"}, {"email", "x@y.nl"}};
  f.account->profile = {{"naam", "X"}, {"email", "x@y.nl"}};
  auto api = f.make();
  const json held = {{"access_token", "t"}, {"user_id", "u1"}, {"email", "a@b.nl"}};
  ApiTestAccess::sign_in(*api).set_session(held);
  ApiTestAccess::sign_in(*api).set_profile(json{{"naam", "An"}, {"email", "an@b.nl"}});
  for (int load = 0; load < 2; ++load) {
    json init = ok(*api, "get_init_state");
    EXPECT_EQ(init["needs_login"], false);
    EXPECT_EQ(init["email"], "an@b.nl");
  }
  EXPECT_EQ(f.account->restores, 0);
  EXPECT_EQ(*ApiTestAccess::sign_in(*api).session(), held);
  // Signed out again, a load restores as at start.
  ApiTestAccess::sign_in(*api).set_session(json::object());
  // The empty session counts as signed out, so now the account's user appears and restores goes
  // from 0 to 1.
  EXPECT_EQ(ok(*api, "get_init_state")["email"], "x@y.nl");
  EXPECT_EQ(f.account->restores, 1);
}

TEST(Api, LibraryMethods) {
  Fixture f;
  auto api = f.make();
  // add_category: trimmed; empty, blank or null change nothing and write nothing.
  for (json arg :
       {json::array(), json::array({nullptr}), json::array({""}), json::array({" \t\xC2\xA0"})}) {
    // No argument, null, empty text and blank text all leave the five default categories. The last
    // one ends in a no-break space, which counts as blank too.
    json s = ok(*api, "add_category", arg);
    EXPECT_EQ(s["categories"].size(), 5u) << arg.dump();
  }
  // A call that changes nothing must not create the settings file.
  EXPECT_FALSE(std::filesystem::exists(f.paths.settings_path));
  // A name that can never be a folder name, or not on every disk, is refused with the reason, on
  // either system.
  const std::pair<std::string, const char*> refused[] = {
      {"Reis/Itali\xC3\xAB", "Gebruik geen \"/\" of \"\\\" in de naam"},
      {"a\\b", "Gebruik geen"},
      {" . ", "Gebruik geen"},
      {"..", "Gebruik geen"},
      {std::string("a\0b", 3), "Gebruik geen"},
      {"Wat?", "De tekens < > : \" | ? * kunnen niet in een mapnaam."},
      {"a\tb", "Stuurtekens"},
      {"Enz.", "niet op een punt of een spatie eindigen"},
      {"CON", "als namen van apparaten"},
      {"nul.jpg", "als namen van apparaten"},
      {"Lpt3", "als namen van apparaten"},
      {"natuur", "De categorie \"natuur\" bestaat al als \"Natuur\""},
  };
  // The second value is a piece of the expected message, not the whole of it. The name with a zero
  // byte is built with its length, 3, because otherwise the text would stop after "a".
  for (const auto& [bad, reason] : refused) {
    auto r = api->call("add_category", json::array({bad}));
    ASSERT_FALSE(r.has_value()) << bad;
    // Checked after each refusal, so a name that was refused but stored anyway is caught at once.
    EXPECT_EQ(ok(*api, "get_state")["categories"].size(), 5u) << bad;
    // The refusal is the sentence itself, not an argument error or an internal fault.
    const std::string error = r.error();
    EXPECT_TRUE(error.starts_with("De categorie \"")) << error;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    // "natuur" could be a folder name; it is refused for differing from "Natuur" only in case, so
    // its message lacks this sentence.
    if (bad != "natuur") {
      EXPECT_NE(error.find("kan geen mapnaam worden. "), std::string::npos) << error;
    }
  }
  // An exact repeat is no mistake: nothing changes and nothing is said.
  EXPECT_FALSE(ok(*api, "add_category", json::array({"Natuur"})).contains("error"));
  EXPECT_FALSE(std::filesystem::exists(f.paths.settings_path));
  // The spaces around the name are dropped, and a new category goes to the end of the list.
  json s = ok(*api, "add_category", json::array({"  Dieren "}));
  EXPECT_EQ(s["categories"].back(), "Dieren");
  EXPECT_FALSE(s.contains("error"));
  EXPECT_TRUE(std::filesystem::exists(f.paths.settings_path));

  s = ok(*api, "remove_category", json::array({"Feest"}));
  // The others keep their order when one is taken out.
  EXPECT_EQ(s["categories"], json({"Familie", "Vakantie", "Natuur", "Overig", "Dieren"}));

  // Selecting does not require the folder to be listed: /ergens becomes selected while the list of
  // inbox folders stays empty.
  s = ok(*api, "toggle_inbox_folder", json::array({"/ergens", true}));
  EXPECT_EQ(s["selected_inbox_folders"], json({"/ergens"}));
  EXPECT_EQ(s["inbox_folders"], json::array());
  s = ok(*api, "toggle_inbox_folder", json::array({"/ergens", false}));
  EXPECT_EQ(s["selected_inbox_folders"], json::array());

  // Options.
  EXPECT_TRUE(ok(*api, "save_setting", json::array({"detect_duplicates", true})).is_null());
  EXPECT_EQ(ok(*api, "get_settings")["detect_duplicates"], true);
  // Null is stored as a value of its own and does not bring back the default.
  EXPECT_TRUE(ok(*api, "save_setting", json::array({"language", nullptr})).is_null());
  EXPECT_TRUE(ok(*api, "get_settings")["language"].is_null());

  // Dialogs: a cancel (or an empty answer) changes nothing and writes nothing.
  std::filesystem::remove(f.paths.settings_path);
  // One answer for each of the three dialogs below. The settings file was removed first, so any
  // write would show by the file coming back.
  f.chooser->answers = {std::nullopt, std::string(""), std::nullopt};
  EXPECT_EQ(ok(*api, "select_output_folder")["output_folder"], "");
  EXPECT_EQ(ok(*api, "add_inbox_folder")["inbox_folders"], json::array());
  EXPECT_EQ(ok(*api, "change_category_location", json::array({"Natuur"}))["category_locations"],
            json::object());
  EXPECT_FALSE(std::filesystem::exists(f.paths.settings_path));
  // Shows that all three dialogs were really opened, so the unchanged answers come from the
  // cancels.
  EXPECT_EQ(f.chooser->calls, 3);

  f.chooser->answers = {std::string("/uit")};
  // The output folder methods answer with the settings, not with the state that add_inbox_folder
  // returns.
  json settings = ok(*api, "select_output_folder");
  EXPECT_EQ(settings["output_folder"], "/uit");
  EXPECT_EQ(settings, ok(*api, "get_settings"));
  EXPECT_EQ(ok(*api, "clear_output_folder")["output_folder"], "");
  std::filesystem::remove(f.paths.settings_path);
  // Unlike a cancelled dialog, this writes the settings even though the value stays the same.
  ok(*api, "clear_output_folder");  // already empty: still rewrites
  EXPECT_TRUE(std::filesystem::exists(f.paths.settings_path));

  // Without a window every dialog counts as cancelled.
  Fixture bare;
  // Built without the fixture's make, which would have set a window.
  auto lone = std::make_unique<Api>(
      ApiDeps{bare.paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});
  EXPECT_EQ(ok(*lone, "add_inbox_folder")["inbox_folders"], json::array());
}

TEST(Api, AddInboxFolderKeepsAnUnselectedListedFolder) {
  Fixture f;
  // The same folder is picked twice, with the selection switched off in between.
  f.chooser->answers = {std::string("/in"), std::string("/in")};
  auto api = f.make();
  ok(*api, "add_inbox_folder");
  ok(*api, "toggle_inbox_folder", json::array({"/in", false}));
  // Adding a folder that is already listed neither doubles it nor selects it again.
  json s = ok(*api, "add_inbox_folder");
  EXPECT_EQ(s["inbox_folders"], json({"/in"}));
  EXPECT_EQ(s["selected_inbox_folders"], json::array());
}

TEST(Api, ConstructionLoadsTheSettings) {
  Fixture f;
  // Written before make, because the settings are read while the Api is built. The file mixes
  // usable values with an empty category list and a location that is not text.
  write_file(f.paths.settings_path,
             R"({"language": "en", "categories": [], "inbox_folders": ["/a"],
                 "category_locations": {"Feest": "/f", "Natuur": 5}})");
  auto api = f.make();
  json s = ok(*api, "get_state");
  EXPECT_EQ(s["settings"]["language"], "en");
  // An empty list of categories is replaced by the five defaults.
  EXPECT_EQ(s["categories"].size(), 5u);
  EXPECT_EQ(s["inbox_folders"], json({"/a"}));
  // Just the faulty entry for Natuur is left out; the one for Feest next to it survives.
  EXPECT_EQ(s["category_locations"].dump(), R"({"Feest":"/f"})");
}

TEST(Api, ClearProcessed) {
  Fixture f;
  auto api = f.make();
  EXPECT_TRUE(ok(*api, "clear_processed").is_null());  // no file: nothing to report
  write_file(f.paths.processed_path, R"(["a.jpg"])");
  // Null is the answer whether or not there was a file to remove.
  EXPECT_TRUE(ok(*api, "clear_processed").is_null());
  EXPECT_FALSE(std::filesystem::exists(f.paths.processed_path));
  // Neither call pushes an event or a log line.
  EXPECT_EQ(testing::poll(*api), json::array());
}

TEST(Api, ALoadedPageGetsItsOwnStartUpState) {
  Fixture f;
  auto api = f.make(/*with_account=*/false);
  // Page b polls first, so the bridge has already dealt with another page when page a loads.
  testing::call_ok(*api, "poll_events", {"b"});
  api->page_loaded("a");
  // Waits for the events of page a, ten seconds at most. Without an account the start-up state is
  // just needs_login.
  const json events = testing::events_until(
      *api, [](const json&) { return true; }, std::chrono::seconds(10), "a");
  EXPECT_EQ(events.dump(), R"([{"event":"initState","data":{"needs_login":true}}])");
  EXPECT_EQ(testing::call_ok(*api, "poll_events", {"b"}), json::array());  // not the other page's
}

// Changes the library and sign-in on one thread while another reads the state and events. It
// checks that calls succeed and snapshots are whole, not which values they hold.
TEST(ApiConcurrency, SnapshotsWhileTheLibraryChanges) {
  Fixture f;
  f.photos(f.dir / "p/in", {"a.jpg"});
  auto api = f.make();
  // Atomic because the editor thread sets it while the reader thread tests it.
  std::atomic<bool> stop{false};
  // The threads are declared after f, api and stop, so they are joined before those are destroyed.
  // The reader is joined first and ends once the editor has set stop.
  std::jthread editor([&] {
    for (int i = 0; i < 60; ++i) {
      ok(*api, "toggle_inbox_folder", json::array({f.dir / "p/in", i % 2 == 0}));
      ok(*api, "add_category", json::array({"c" + std::to_string(i)}));
      // Removes the category of the round before, so the list stays short. In the first round this
      // is "c-1", which was never added: removing an unknown category must succeed as well.
      ok(*api, "remove_category", json::array({"c" + std::to_string(i - 1)}));
      ApiTestAccess::sign_in(*api).set_session({{"email", std::to_string(i)}});
    }
    stop = true;
  });
  std::jthread reader([&] {
    while (!stop) {
      json s = ok(*api, "get_state");
      // A failed ASSERT leaves only this lambda, which ends the reader; the editor goes on with
      // its rounds.
      ASSERT_TRUE(s["categories"].is_array());
      (void)s.dump();
      (void)ok(*api, "poll_events");
    }
  });
}

// Notes the folder and reports success without opening anything, so a test can compare the exact
// path handed over.
class RecordingOpener : public FolderOpener {
 public:
  std::expected<void, OpenerError> open(const std::string& folder) override {
    opened.push_back(folder);
    return {};
  }
  std::vector<std::string> opened;
};

TEST(Api, OpenFolderOpensOnlyFoldersTheProgramNames) {
  Fixture f;
  auto opener = std::make_shared<RecordingOpener>();
  // Has to be set before make, which passes the opener on to the Api.
  f.opener = opener;
  auto api = f.make();
  const std::string root = f.dir / "fotos";
  // The inbox lies directly below root, so root is the destination and root/Natuur is the folder
  // of that category.
  const std::string inbox = root + "/Inbox";
  f.photos(inbox, {"a.jpg"});
  f.photos(root + "/Natuur", {"b.jpg"});
  f.chooser->answers.push_back(inbox);
  ok(*api, "add_inbox_folder");
  // An empty opened means the call must be refused; otherwise refusal is not looked at and can be
  // left out.
  struct Case {
    const char* kind;
    std::string name;
    std::string opened;  // empty: refused with `refusal`, word for word
    const char* refusal = "";
  };
  // The inbox path must come back as it was listed, while the category and destination paths are
  // put together by the program and so use the system's own separator.
  const Case cases[] = {
      {"inbox", inbox, inbox},
      {"category", "Natuur", native(root + "/Natuur")},
      {"destination", "", native(root)},
      // a folder that is not in the list
      {"inbox", root, "", "Deze map staat niet in de lijst met inbox-mappen."},
      {"inbox", "/etc", "", "Deze map staat niet in de lijst met inbox-mappen."},
      // a category whose folder was never made
      {"category", "Familie", "", "Deze map bestaat nog niet: er is nog geen foto in gezet."},
      {"category", "Bestaat niet", "", "De categorie \"Bestaat niet\" bestaat niet."},
      {"map", inbox, "", "Onbekend soort map: \"map\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.name);
    // The opener is shared by all cases, so the folder of an earlier case must not count for this
    // one.
    opener->opened.clear();
    auto r = api->call("open_folder", json::array({c.kind, c.name}));
    if (c.opened.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.refusal);
      // A refusal must come before the opener is reached, not after it has been given the folder.
      EXPECT_TRUE(opener->opened.empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Compares the whole list, so a folder opened twice fails too.
      EXPECT_EQ(opener->opened, std::vector<std::string>{c.opened});
    }
  }
}

}  // namespace
}  // namespace mirelune
