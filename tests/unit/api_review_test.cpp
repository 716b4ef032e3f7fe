// The open review through the bridge: kept in the settings folder as the page sends it, offered
// again after a restart while its photos are in place, thrown away and brought back, and ended
// by a confirmed batch or a new analysis.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api_access.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::call_ok;
using testing::TempDir;
using testing::write_file;

// A bridge without account or image preparer, with one listed inbox folder. The members are
// initialised in the order they are declared: paths needs dir, and api needs paths.
struct ReviewApi {
  TempDir dir;
  AppPaths paths =
      compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
  std::unique_ptr<Api> api = std::make_unique<Api>(
      ApiDeps{paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});
  std::string inbox = dir / "Fotos/Inbox";

  // The inbox has to be listed, because a photo outside the listed folders does not count as in
  // place.
  ReviewApi() { ApiTestAccess::library(*api).add_inbox_folder(inbox); }
  // The next start of the program on the same settings folder.
  void restart() {
    // The old Api is destroyed before the new one is built; assigning directly would have both
    // alive on the same settings folder for a moment.
    api.reset();
    api = std::make_unique<Api>(
        ApiDeps{paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});
  }
  // A row as the page keeps it, for a photo written into the inbox (at the path the analysis
  // gives it).
  json row(const std::string& file, const std::string& name) {
    // The photo is really written, so a row starts out valid; a test that needs a missing photo
    // removes the file afterwards.
    write_file(inbox + "/" + file, "foto");
    return {{"item",
             {{"filename", file},
              {"src_path", join_path(inbox, file)},
              {"parent_folder", dir / "Fotos"},
              {"category", "Natuur"},
              {"new_name", name},
              {"tokens_used", 3}}},
            {"stem", name},
            {"checked", true}};
  }
  json save(json rows, json summary = {{"failed", 2}}) {
    return call_ok(*api, "save_review", json::array({std::move(rows), std::move(summary)}));
  }
  // The answer get_review and restore_review are expected to give: review is null when nothing is
  // offered, expired tells that photos were missing, and restorable counts the rows of a review
  // that was thrown away.
  json offer(json review, bool expired, int restorable) {
    return {{"review", std::move(review)}, {"expired", expired}, {"restorable", restorable}};
  }
  bool file_kept() const { return std::filesystem::exists(paths.review_path); }
};

TEST(ReviewApi, OfferedAfterARestartWhileItsPhotosAreInPlace) {
  ReviewApi r;
  const json rows = json::array({r.row("a.jpg", "bos"), r.row("b.jpg", "zee")});
  const json summary = {{"failed", 2}, {"causes", json::array({{{"count", 2}, {"text", "x"}}})}};
  EXPECT_EQ(r.save(rows, summary), nullptr);
  const json review = {{"rows", rows}, {"summary", summary}};
  // The file holds the rows and the summary just as they were sent, nested causes included.
  EXPECT_EQ(load_json_file(mirelune::testing::disk(), r.paths.review_path), review);
  r.restart();
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(review, false, 0));

  // One photo gone: the review cannot be confirmed as it was, so it is not offered again.
  std::filesystem::remove(r.inbox + "/b.jpg");
  r.restart();
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, true, 0));
  EXPECT_FALSE(r.file_kept());
  // The expiry is reported once: the first answer dropped the file, so the next one finds no
  // review at all.
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, false, 0));
}

TEST(ReviewApi, APhotoIsInPlaceOnlyAsAFileDirectlyInAListedInboxFolder) {
  ReviewApi r;
  json in_place = r.row("a.jpg", "bos");
  json gone = r.row("weg.jpg", "bos");
  std::filesystem::remove(r.inbox + "/weg.jpg");
  // A folder now stands where the photo was, with the same name, so a check for mere existence
  // would wrongly accept it.
  json folder = r.row("map.jpg", "bos");
  std::filesystem::remove(r.inbox + "/map.jpg");
  std::filesystem::create_directories(r.inbox + "/map.jpg");
  json elsewhere = r.row("c.jpg", "bos");
  write_file(r.dir / "elders/c.jpg", "foto");
  // row() also wrote a c.jpg into the inbox, so this fails only if src_path itself is judged and
  // not the file name.
  elsewhere["item"]["src_path"] = join_path(r.dir / "elders", "c.jpg");
  json dotted = r.row("d.jpg", "bos");
  // This path leads to an existing photo in the inbox, yet it is not offered: the detour through
  // ".." is not resolved in its favour.
  dotted["item"]["src_path"] = r.inbox + "/../Inbox/d.jpg";
  const std::pair<json, bool> cases[] = {
      {in_place, true}, {gone, false}, {folder, false}, {elsewhere, false}, {dotted, false}};
  for (const auto& [row, offered] : cases) {
    SCOPED_TRACE(row.dump());
    // Each save replaces the review of the previous case, so the cases do not affect one another.
    r.save(json::array({row}));
    EXPECT_EQ(call_ok(*r.api, "get_review")["review"].is_object(), offered);
  }
}

TEST(ReviewApi, SaveRefusesRowsWithoutAPhoto) {
  ReviewApi r;
  // In turn: a row that is no object, a row without an item, an item without src_path, and a
  // src_path that is not text.
  const json bad[] = {
      json::array({5}),
      json::array({{{"stem", "bos"}}}),
      json::array({{{"item", {{"filename", "a.jpg"}}}}}),
      json::array({{{"item", {{"filename", "a.jpg"}, {"src_path", 7}}}}}),
  };
  for (const auto& rows : bad) {
    SCOPED_TRACE(rows.dump());
    auto answer = r.api->call("save_review", json::array({rows, json::object()}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "save_review: Argument 1 moet een lijst van voorstellen zijn, elk met zijn foto");
  }
  // An empty list of rows is valid, so the complaint here is about the second argument.
  auto answer = r.api->call("save_review", json::array({json::array(), json::array()}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "save_review: Argument 2 moet een object zijn, niet een lijst");
  EXPECT_FALSE(r.file_kept());
}

TEST(ReviewApi, ThrownAwayItCanBeBroughtBackUntilANewAnalysis) {
  ReviewApi r;
  const json rows = json::array({r.row("a.jpg", "bos"), r.row("b.jpg", "zee")});
  r.save(rows);
  // Empties the event queue, so the single event counted below is the one from cancel_review.
  testing::poll(*r.api);
  EXPECT_EQ(call_ok(*r.api, "cancel_review"), nullptr);
  EXPECT_FALSE(r.file_kept());
  const json events = testing::poll(*r.api);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], (json{{"message", "Geannuleerd"}, {"kind", "info"}}));
  // Both rows can be brought back, and the plain get_review does not use them up.
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, false, 2));

  const json review = {{"rows", rows}, {"summary", {{"failed", 2}}}};
  // Restoring makes the review the open one again: restorable falls from 2 to 0 and the file is
  // written anew.
  EXPECT_EQ(call_ok(*r.api, "restore_review"), r.offer(review, false, 0));
  EXPECT_EQ(load_json_file(mirelune::testing::disk(), r.paths.review_path), review);
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(review, false, 0));

  // Brought back only while the photos are there.
  call_ok(*r.api, "cancel_review");
  std::filesystem::remove(r.inbox + "/a.jpg");
  EXPECT_EQ(call_ok(*r.api, "restore_review"), r.offer(nullptr, true, 0));
  // The failed attempt before this one discarded the review, so there is nothing left to report as
  // expired.
  EXPECT_EQ(call_ok(*r.api, "restore_review"), r.offer(nullptr, false, 0));

  // A new analysis replaces what was thrown away.
  r.save(json::array({r.row("b.jpg", "zee")}));
  call_ok(*r.api, "cancel_review");
  // Starting is enough to drop the thrown-away review; the test does not wait for the analysis to
  // end.
  EXPECT_EQ(call_ok(*r.api, "start_analyze"), (json{{"started", true}}));
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, false, 0));
  EXPECT_EQ(call_ok(*r.api, "restore_review"), r.offer(nullptr, false, 0));
}

TEST(ReviewApi, AConfirmedBatchOrAnEmptiedListLeavesNoReview) {
  ReviewApi r;
  const json a = r.row("a.jpg", "bos.jpg");
  r.save(json::array({a}));
  // confirm_review takes the bare items, not the rows that wrap them with stem and checked.
  call_ok(*r.api, "confirm_review", json::array({json::array({a["item"]})}));
  EXPECT_FALSE(r.file_kept());
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, false, 0));

  r.save(json::array({r.row("b.jpg", "zee")}));
  EXPECT_TRUE(r.file_kept());
  r.save(json::array());
  EXPECT_FALSE(r.file_kept());
  // Emptying the list left no open review, so cancelling has nothing to set aside and restorable
  // stays 0.
  call_ok(*r.api, "cancel_review");
  EXPECT_EQ(call_ok(*r.api, "get_review"), r.offer(nullptr, false, 0));
}

}  // namespace
}  // namespace mirelune
