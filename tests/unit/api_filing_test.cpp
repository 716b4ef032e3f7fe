// The filing's bridge methods on a whole bridge object: answers, events, the snapshot, turns
// and closing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api_access.hpp"
#include "common/json_file.hpp"
#include "filing_fixture.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

// Files photos through a real Api object over real files in a scratch folder and checks answers,
// events, snapshots and the files themselves. The items helper writes the photos and builds the
// list that confirm_review takes; that call only starts a batch, which then runs on another thread
// and pushes progress and log events until moveComplete arrives with the snapshot. Tests therefore
// wait with events_until_complete before looking at the disk. Undo works differently: it returns
// the new snapshot as its own answer, while putting back an older batch from the history again
// reports through an event.
struct FilingApi {
  ScratchDir d;
  // Member order matters: make_paths reads the scratch folder above, and the Api below is built
  // from these paths.
  AppPaths paths = make_paths();
  std::unique_ptr<Api> api = std::make_unique<Api>(
      ApiDeps{paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});

  AppPaths make_paths() {
    AppPaths p;
    p.app_dir = d / "app";
    p.resource_dir = d / "app";
    p.settings_dir = d / "settings";
    p.settings_path = d / "settings/settings.json";
    p.undo_path = d / "settings/undo.json";
    p.processed_path = d / "app/processed.json";
    p.ui_dir = d / "app/ui";
    return p;
  }
  std::string inbox() { return d / "photos/inbox"; }
  json items(const std::string& prefix, int n, const std::string& category = "Familie",
             long long tokens = 0) {
    ApiTestAccess::library(*api).add_inbox_folder(
        inbox());  // only photos of listed inbox folders are moved
    json out = json::array();
    for (int i = 0; i < n; ++i) {
      // For prefix "a" the first photo is a0.jpg, to be filed as photos/Familie/Na0.jpg. The
      // file's content holds its original name, so a test can recognise the photo after the move.
      std::string name = prefix + std::to_string(i) + ".jpg";
      write_file(inbox() + "/" + name, "foto " + name);
      json it = json::object();
      it["filename"] = name;
      it["src_path"] = inbox() + "/" + name;
      it["parent_folder"] = d / "photos";
      it["category"] = category;
      it["new_name"] = "N" + name;
      it["tokens_used"] = tokens;
      out.push_back(std::move(it));
    }
    return out;
  }
  json call(const std::string& method, json args = json::array()) {
    auto r = api->call(method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // Polls as events are pushed until `enough` has seen the event it waits for; every event in
  // order. The bound only turns a batch that never gets there into a failure.
  json events_until(const std::function<bool(const json&)>& enough) {
    return testing::events_until(*api, enough);
  }
  // Until `count` moveComplete events have arrived.
  json events_until_complete(int count = 1) {
    int seen = 0;
    // The comparison adds 0 or 1 for each event, so a count of 2 stops at the second moveComplete
    // and returns everything seen up to then.
    return events_until(
        [&](const json& e) { return (seen += e["event"] == "moveComplete") >= count; });
  }
};

TEST(FilingApi, ConfirmReviewEndsWithTheSnapshotAndUndoPutsBack) {
  FilingApi f;
  ApiTestAccess::library(*f.api).add_inbox_folder(f.inbox());
  json items = f.items("a", 3, "Familie", 411522);  // 3 x 411522 = 1234566
  // One extra token makes the total 1234567, which also shows the dots between thousands in the
  // closing line.
  items[0]["tokens_used"] = 411523;
  EXPECT_EQ(f.call("confirm_review", json::array({items})).dump(), R"({"started":true})");
  json events = f.events_until_complete();
  // The flag must already be down when moveComplete is seen, so that whoever reacts to the event
  // finds the filing free.
  EXPECT_FALSE(ApiTestAccess::busy(*f.api).batch.load());
  // One opening progress event, two events for each of the 3 photos, the closing log line and
  // moveComplete: 9 in all. The closing line is therefore at index 7.
  ASSERT_EQ(events.size(), 1u + 3 * 2 + 1 + 1);
  EXPECT_EQ(events[0]["data"].dump(),
            R"({"value":0,"total":3,"label":"Foto's verplaatsen...","phase":"move"})");
  EXPECT_EQ(events[7]["data"]["message"], "Klaar! 3 foto's verwerkt, 1.234.567 tokens gebruikt.");
  const json& complete = events.back();
  EXPECT_EQ(complete["event"], "moveComplete");
  // Compared as text, so the event must match the snapshot down to the order of its keys.
  EXPECT_EQ(complete["data"].dump(), ApiTestAccess::state(*f.api).dump());
  EXPECT_EQ(complete["data"]["stat_processed"], 3);
  EXPECT_EQ(complete["data"]["stat_tokens"], 1234567);
  EXPECT_EQ(complete["data"]["has_undo"], true);
  EXPECT_EQ(complete["data"]["cat_counts"]["Familie"], 3);
  EXPECT_EQ(read_file(f.d / "photos/Familie/Na0.jpg"), "foto a0.jpg");
  EXPECT_EQ(read_file(f.paths.processed_path),
            testing::native_newlines("[\n  \"a0.jpg\",\n  \"a1.jpg\",\n  \"a2.jpg\"\n]"));

  json state = f.call("undo");
  EXPECT_EQ(state["has_undo"], false);
  EXPECT_EQ(state["stat_processed"], 3);  // undo leaves the statistics alone
  EXPECT_EQ(state["stat_undone"], true);
  // Null means that nothing stayed behind; a number appears only when some photo could not be put
  // back.
  EXPECT_EQ(state["stat_undo_failed"], nullptr);
  EXPECT_EQ(state["folder_counts"][f.inbox()], 3);
  EXPECT_EQ(read_file(f.inbox() + "/a1.jpg"), "foto a1.jpg");
  EXPECT_EQ(read_file(f.paths.processed_path), "[]");
  json log = f.call("get_log");
  EXPECT_EQ(log.back().dump(), R"(["Ongedaan gemaakt: 3 bestand(en) teruggeplaatst.","success"])");
}

TEST(FilingApi, PartlyFailedBatchCountsItsFailuresAndOddCategoriesFileIntoTheirOwnFolder) {
  FilingApi f;
  ApiTestAccess::library(*f.api).add_inbox_folder(f.inbox());
  json items = f.items("p", 4);
  write_file(f.d / "photos/Familie/Np1.jpg", "er al");  // taken: that item fails
  items[2]["category"] = "Reis/Italië";                 // has a folder of its own
  items[3]["category"] = "..";                          // has none
  ApiTestAccess::library(*f.api).change_category_location("Reis/Italië", f.d / "reis");
  f.call("confirm_review", json::array({items}));
  json events = f.events_until_complete();
  const json& state = events.back()["data"];
  // Of the four, p0 and p2 are moved; p1 finds its destination name taken and p3 has a category
  // that cannot name a folder. Failures do not stop the items after them.
  EXPECT_EQ(state["stat_processed"], 2);
  EXPECT_EQ(state["stat_failed"], 2);
  EXPECT_EQ(read_file(f.d / "reis/Np2.jpg"), "foto p2.jpg");
  EXPECT_EQ(read_file(f.inbox() + "/p3.jpg"), "foto p3.jpg");
  json log = f.call("get_log");
  std::vector<std::string> errors;
  for (const auto& e : log)
    if (e[1] == "error") errors.push_back(e[0]);
  ASSERT_EQ(errors.size(), 2u);
  // Items are handled in list order, so p1's error comes first and p3's is at index 1.
  EXPECT_NE(errors[1].find("Fout bij verplaatsen p3.jpg: de categorie \"..\" kan geen mapnaam "
                           "zijn; kies een eigen map voor deze categorie"),
            std::string::npos)
      << errors[1];
  // The "Klaar!" line stays as it is; the count of failures travels in the snapshot.
  EXPECT_EQ(log.back()[0], "Klaar! 2 foto's verwerkt, 0 tokens gebruikt.");

  // An undo that cannot put everything back says how many stayed, and overwrites nothing.
  write_file(f.inbox() + "/p0.jpg", "nieuw");
  // The old place of p0 has just been taken by a new file. Of the two moves to undo, p2 goes back
  // and p0 stays filed, which gives a count of 1.
  json undone = f.call("undo");
  EXPECT_EQ(undone["stat_undone"], true);
  EXPECT_EQ(undone["stat_undo_failed"], 1);
  EXPECT_EQ(read_file(f.inbox() + "/p0.jpg"), "nieuw");
  EXPECT_EQ(read_file(f.inbox() + "/p2.jpg"), "foto p2.jpg");

  // The next batch replaces the counts.
  f.call("confirm_review", json::array({f.items("q", 1)}));
  const json next = f.events_until_complete().back()["data"];
  EXPECT_EQ(next["stat_failed"], nullptr);
  EXPECT_EQ(next["stat_undo_failed"], nullptr);
}

TEST(FilingApi, EmptyBatchAndCancelReview) {
  FilingApi f;
  f.call("confirm_review", json::array({json::array()}));
  json events = f.events_until_complete();
  // An empty batch still opens with a progress event and ends with moveComplete, so a waiting page
  // is released, but there is no closing log line in between.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["label"], "Foto's verplaatsen...");
  // Null and not 0: an empty batch leaves no statistics, no undo and no register file behind.
  EXPECT_EQ(events[1]["data"]["stat_processed"], nullptr);
  EXPECT_EQ(events[1]["data"]["has_undo"], false);
  EXPECT_FALSE(exists(f.paths.processed_path));

  EXPECT_EQ(f.call("cancel_review"), nullptr);
  EXPECT_EQ(f.call("poll_events").dump(),
            R"([{"event":"log","data":{"message":"Geannuleerd","kind":"info"}}])");
  // The cancel message is pushed as an event only; it is not kept in the log.
  EXPECT_EQ(f.call("get_log"), json::array());
}

TEST(FilingApi, SubfoldersSwitchedOnAfterTheAnalysis) {
  FilingApi f;
  json items = f.items("s", 1, "Natuur");
  // The items were built before this switch, so the filing must use the setting as it is when the
  // batch is confirmed.
  f.call("save_setting", json::array({"create_subfolders", true}));
  f.call("confirm_review", json::array({items}));
  f.events_until_complete();
  // Without imaging there is no date: the photo goes to the folder for unknown dates.
  EXPECT_EQ(read_file(f.d / "photos/Natuur/Onbekende_datum/Ns0.jpg"), "foto s0.jpg");
}

// The end of a batch used to clear the one busy flag it shared with the analysis, so a second
// analysis could start beside the first.
TEST(FilingApi, ABatchEndingDuringAnAnalysisLeavesItBusy) {
  FilingApi f;
  ApiTestAccess::library(*f.api).add_inbox_folder(f.inbox());
  // Only the flag is set; no analysis thread is running, which is why the test also clears it by
  // hand at the end.
  ApiTestAccess::busy(*f.api).analysis = true;  // an analysis under way
  f.call("confirm_review", json::array({f.items("a", 1)}));
  f.events_until_complete();
  EXPECT_TRUE(ApiTestAccess::busy(*f.api).analysis.load());
  // Being busy is an ordinary answer with an "error" key, not a failed call.
  EXPECT_EQ(f.call("start_analyze").dump(), R"({"error":"Al bezig"})");
  ApiTestAccess::busy(*f.api).analysis = false;
}

TEST(FilingApi, ItemsFromOutsideTheInboxFoldersAreNotMoved) {
  FilingApi f;
  ApiTestAccess::library(*f.api).add_inbox_folder(f.inbox());
  const std::string outside = f.d / "system";
  write_file(outside + "/passwd", "geheim");
  write_file(outside + "/h.jpg", "kopie");
  write_file(f.inbox() + "/notes.txt", "tekst");
  json good = f.items("ok", 1)[0];
  // Copies the good item and changes one field, so each case can be refused for that one reason.
  // The filename stays ok0.jpg throughout, and that is the name the log lines carry.
  auto with = [&](const char* key, const std::string& value) {
    json it = good;
    it[key] = value;
    return it;
  };
  struct Case {
    json item;
    const char* reason;
  };
  // The third path begins with the inbox folder as text but climbs out of it:
  // photos/inbox/../../system is the outside folder. A plain prefix comparison would let it
  // through.
  const std::vector<Case> cases = {
      {with("src_path", outside + "/passwd"), "geen foto"},
      {with("src_path", outside + "/h.jpg"), "de foto staat niet in een inbox-map"},
      {with("src_path", f.inbox() + "/../../system/h.jpg"), "de foto staat niet in een inbox-map"},
      {with("src_path", f.inbox() + "/notes.txt"), "geen foto"},
      {with("parent_folder", outside), "de doelmap hoort niet bij de inbox-map van deze foto"},
  };
  json items = json::array();
  for (const auto& c : cases) items.push_back(c.item);
  // Placed last, so the log lines of the refused items line up with the cases by index, and its
  // move shows that refusals do not end the batch.
  items.push_back(good);
  f.call("confirm_review", json::array({items}));
  f.events_until_complete();
  const json log = f.call("get_log");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].item.dump());
    const std::string name = cases[i].item["filename"];
    EXPECT_EQ(log[i][0], fmt::format("Fout bij verplaatsen {}: {}", name, cases[i].reason));
  }
  // Nothing left its place but the one photo that was in order.
  EXPECT_EQ(read_file(outside + "/passwd"), "geheim");
  EXPECT_EQ(read_file(outside + "/h.jpg"), "kopie");
  EXPECT_EQ(read_file(f.inbox() + "/notes.txt"), "tekst");
  // The last case names the outside folder as its parent; refusing it must happen before a
  // category folder is made there.
  EXPECT_FALSE(exists(outside + "/Familie"));
  EXPECT_EQ(read_file(f.d / "photos/Familie/Nok0.jpg"), "foto ok0.jpg");
}

TEST(FilingApi, WrongArgumentIsAnErrorAnswer) {
  FilingApi f;
  auto r = f.api->call("confirm_review", json::array({"geen lijst"}));
  EXPECT_FALSE(r.has_value());
  // A refused argument must not leave the flag up, or the filing would stay busy without a batch.
  EXPECT_FALSE(ApiTestAccess::busy(*f.api).batch.load());
}

TEST(FilingApi, HistoryListsTheBatchesAndPutsBackAnOlderOne) {
  FilingApi f;
  f.call("confirm_review", json::array({f.items("a", 2)}));
  f.events_until_complete();
  f.call("confirm_review", json::array({f.items("b", 1, "Natuur")}));
  f.events_until_complete();
  json list = f.call("get_history");
  // Newest first: index 0 is the batch of one photo, index 1 the earlier batch of two. The list
  // leaves out the moves; asking with an id returns that one batch with them.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["count"], 1);
  EXPECT_FALSE(list[1].contains("moves"));
  const std::string first = list[1]["id"];
  json one = f.call("get_history", json::array({first}));
  ASSERT_EQ(one.size(), 1u);
  const json& move = one[0]["moves"][0];
  EXPECT_EQ(move["original"], f.inbox() + "/a0.jpg");
  EXPECT_TRUE(exists(move["new"].get<std::string>()));
  EXPECT_EQ(move["state"], "in_place");

  // Refused are an id that is not a text, a move list holding a number, and a missing move list.
  // An empty list is valid and, as the next call shows, means the whole batch.
  for (json bad : {json::array({1, json::array()}), json::array({first, json::array({1})}),
                   json::array({first})})
    EXPECT_FALSE(f.api->call("undo_moves", bad).has_value()) << bad.dump();
  EXPECT_EQ(f.call("undo_moves", json::array({first, json::array()})), json({{"started", true}}));
  json done;
  // The predicate both keeps the event's data and ends the wait, since done stays null until that
  // event has come.
  testing::events_until(*f.api, [&](const json& e) {
    if (e["event"] == "historyUndoComplete") done = e["data"];
    return !done.is_null();
  });
  EXPECT_EQ(done["id"], first);
  EXPECT_EQ(done["restored"].size(), 2u);
  EXPECT_EQ(done["failed"], json::array());
  EXPECT_TRUE(exists(f.inbox() + "/a1.jpg"));
  // The last batch stays undoable by the button.
  EXPECT_EQ(f.call("get_state")["has_undo"], true);
  // The undone batch keeps its place in the history and counts the 2 photos that were put back.
  EXPECT_EQ(f.call("get_history")[1]["undone"], 2);
}

TEST(FilingApiConcurrency, SecondBatchAndUndoWaitForTheFirst) {
  FilingApi f;
  json first = f.items("a", 300), second = f.items("b", 20, "Natuur");
  f.call("confirm_review", json::array({first}));
  // Accepted while the first batch may still be moving: it waits its turn instead of being
  // refused.
  f.call("confirm_review", json::array({second}));
  EXPECT_TRUE(ApiTestAccess::busy(*f.api).batch.load());
  json state = f.call("undo");  // waits for both batches, then undoes the second
  EXPECT_EQ(state["has_undo"], false);
  json events = f.events_until_complete(2);
  EXPECT_FALSE(ApiTestAccess::busy(*f.api).batch.load());
  // The first batch's events, its moveComplete, then the second's: never interleaved.
  std::vector<std::string> starts;
  int completes_seen = 0;
  for (const auto& e : events) {
    if (e["event"] == "moveComplete") ++completes_seen;
    // A progress value of 0 marks the start of a batch. It is noted as its total with the number
    // of batches finished before it, so "20@1" means the batch of 20 began after one moveComplete.
    if (e["event"] == "progress" && e["data"]["value"] == 0)
      starts.push_back(fmt::format("{}@{}", e["data"]["total"].get<int>(), completes_seen));
    if (e["event"] == "log") {
      std::string m = e["data"]["message"];
      if (m.starts_with("Verplaatst: a")) {
        EXPECT_EQ(completes_seen, 0);
      }
      if (m.starts_with("Verplaatst: b")) {
        EXPECT_EQ(completes_seen, 1);
      }
      if (m.starts_with("Teruggeplaatst")) {
        EXPECT_EQ(completes_seen, 2);
      }
    }
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"300@0", "20@1"}));
  // Only the second batch was undone: its 20 photos are back in the inbox, while the 300 of the
  // first remain filed.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(exists(f.inbox() + "/b" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(exists(f.d / ("photos/Familie/Na" + std::to_string(i) + ".jpg")));
}

TEST(FilingApiConcurrency, ClosingDuringABatchWritesJournalAndRegister) {
  FilingApi f;
  const int n = 2000;
  json items = f.items("c", n);
  f.call("confirm_review", json::array({items}));
  // Let it get going: the first photo is moved (and journalled).
  f.events_until([](const json& e) {
    // The opening progress event has value 0, so asking for at least 1 ensures that closing does
    // not come before the first move.
    return e["event"] == "progress" && e["data"]["phase"] == "move" && e["data"]["value"] >= 1;
  });
  auto start = std::chrono::steady_clock::now();
  // Closing has to cut the batch short and return within two seconds. How far the batch got varies
  // per run, so the checks below compare with the number actually moved, not with n.
  f.api->before_exit();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  int moved = 0;
  for (int i = 0; i < n; ++i) {
    bool out = exists(f.d / ("photos/Familie/Nc" + std::to_string(i) + ".jpg"));
    // Exactly one of the two places may hold the photo: both would be a leftover copy, neither a
    // lost photo.
    EXPECT_NE(out, exists(f.inbox() + "/c" + std::to_string(i) + ".jpg"));
    moved += out;
  }
  auto journal = read_json_file(mirelune::testing::disk(), f.paths.undo_path);
  ASSERT_TRUE(journal.has_value());
  // The journal and the register must each have one entry per moved photo; with fewer, a filed
  // photo could not be undone or would not be known as processed.
  EXPECT_EQ(static_cast<int>(journal->size()), moved);
  auto registered = read_json_file(mirelune::testing::disk(), f.paths.processed_path);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(static_cast<int>(registered->size()), moved);
  std::printf("closed after %d of %d moves in %lld ms\n", moved, n,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // Nothing moves after closing has returned: whatever the batch thread still did is done once
  // the bridge has joined its threads.
  f.api.reset();
  int later = 0;
  for (int i = 0; i < n; ++i)
    later += exists(f.d / ("photos/Familie/Nc" + std::to_string(i) + ".jpg"));
  // Counted again after the Api is gone; a higher number would mean that a photo was still moved
  // after before_exit had returned, and so is missing from the counts checked above.
  EXPECT_EQ(later, moved);
}

}  // namespace
}  // namespace mirelune
