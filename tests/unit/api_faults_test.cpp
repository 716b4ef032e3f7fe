// The filing and the library through the bridge on a disk in memory that fails where a real one
// does: full, a read-only folder, a rename refused at any step of a batch, an undo that cannot
// put a photo back. Each case ends in a Dutch answer, and the memory disk shows afterwards that
// every photo is in exactly one place, whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api_access.hpp"
#include "common/json_file.hpp"
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"
#include "shell/api.hpp"

namespace mirelune {
namespace {

constexpr int kPhotos = 3;

// The program joins paths with the system's separator; the rules compare them with "/".
std::string slashes(std::string path) {
  std::ranges::replace(path, '\\', '/');
  return path;
}

// Fails `step` on `below` or a path below it (as either path of the step) with `error`.
FaultInjectingFileSystem::Rule fail_below(FileStep step, std::string below, FileError error) {
  return [=](FileStep s, const std::string& path, const std::string& path2) {
    auto at = [&](const std::string& p) {
      const std::string q = slashes(p);
      return q == below || path_inside(q, below, PathRules::posix);
    };
    return s == step && (at(path) || at(path2)) ? Fault{error} : Fault{};
  };
}

struct FaultyDisk {
  std::shared_ptr<MemoryFileSystem> mem = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<FaultInjectingFileSystem> disk = std::make_shared<FaultInjectingFileSystem>(mem);
  AppPaths paths = [] {
    AppPaths p;
    p.app_dir = p.resource_dir = "/app";
    p.settings_dir = "/settings";
    p.settings_path = "/settings/settings.json";
    p.undo_path = "/settings/undo.json";
    p.review_path = "/settings/review.json";
    p.processed_path = "/app/processed.json";
    p.ui_dir = "/app/ui";
    return p;
  }();
  std::unique_ptr<Api> api;

  FaultyDisk() {
    for (const char* folder : {"/app", "/settings", "/photos", "/photos/inbox"})
      EXPECT_TRUE(make_dirs(*mem, folder));
    for (int i = 0; i < kPhotos; ++i) put(inbox(i), content(i));
    api = std::make_unique<Api>(
        ApiDeps{paths, nullptr, nullptr,
                Environment{.files = disk,
                            .now = [] { return std::chrono::system_clock::time_point{}; },
                            .folder_opener = nullptr,
                            .credentials = nullptr,
                            .http = nullptr}});
    ApiTestAccess::library(*api).add_inbox_folder("/photos/inbox");
  }
  void put(const std::string& path, const std::string& text) {
    EXPECT_TRUE(replace_file(*mem, path, text)) << path;
  }
  static std::string inbox(int i) { return fmt::format("/photos/inbox/p{}.jpg", i); }
  static std::string filed(int i) { return fmt::format("/photos/Familie/N{}.jpg", i); }
  static std::string content(int i) { return fmt::format("foto {}", i); }
  std::optional<std::string> read(const std::string& path) {
    auto r = read_whole_file(*mem, path, 1 << 20);
    return r ? std::optional(*r) : std::nullopt;
  }
  json items() const {
    json out = json::array();
    for (int i = 0; i < kPhotos; ++i)
      out.push_back({{"filename", fmt::format("p{}.jpg", i)},
                     {"src_path", inbox(i)},
                     {"parent_folder", "/photos"},
                     {"category", "Familie"},
                     {"new_name", fmt::format("N{}.jpg", i)},
                     {"tokens_used", 1}});
    return out;
  }
  // Runs a batch to its end; the events on the way.
  json confirm() {
    EXPECT_EQ(testing::call_ok(*api, "confirm_review", {items()}).dump(), R"({"started":true})");
    return testing::events_until(*api, [](const json& e) { return e["event"] == "moveComplete"; });
  }
  // Whether each photo is in its inbox (false: filed); a photo in both places, in neither or
  // with other content fails the test.
  std::vector<bool> where() {
    std::vector<bool> in_inbox;
    for (int i = 0; i < kPhotos; ++i) {
      const auto at_inbox = read(inbox(i)), at_dest = read(filed(i));
      EXPECT_NE(at_inbox.has_value(), at_dest.has_value()) << "photo " << i;
      EXPECT_EQ(at_inbox.value_or(at_dest.value_or("")), content(i)) << "photo " << i;
      in_inbox.push_back(at_inbox.has_value());
    }
    return in_inbox;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const json& entry : testing::call_ok(*api, "get_log"))
      if (entry[1] == "error") lines.push_back(entry[0].get<std::string>());
    return lines;
  }
};

// An error line in the program's own words: Dutch, naming what happened, and no English
// library text.
void expect_dutch_error(const std::vector<std::string>& errors, std::string_view expected) {
  ASSERT_FALSE(errors.empty());
  bool found = false;
  for (const auto& e : errors) {
    found = found || e.find(expected) != std::string::npos;
    for (const char* english : {"No such", "Permission", "denied", "error:", "Read-only", "space"})
      EXPECT_EQ(e.find(english), std::string::npos) << e;
  }
  EXPECT_TRUE(found) << "no line with \"" << expected << "\" among: " << json(errors).dump();
}

TEST(ApiFaults, BatchOnAFailingDiskSaysWhyAndLosesNoPhoto) {
  struct Case {
    const char* name;
    FaultInjectingFileSystem::Rule rule;
    std::vector<bool> in_inbox;  // where each photo ends
    const char* error;           // part of the line the log shows
  };
  const FileError full = FileError::disk_full;
  const Case cases[] = {
      {"the destination cannot be made: disk full",
       fail_below(FileStep::make_folder, "/photos/Familie", full),
       {true, true, true},
       "schijf vol"},
      {"the destination folder is read-only",
       fail_below(FileStep::rename_noreplace, "/photos/Familie", FileError::read_only),
       {true, true, true},
       "alleen-lezen"},
      {"the journal cannot be written: disk full",
       fail_below(FileStep::open_new, "/settings", full),
       {true, true, true},
       "Verplaatsen niet gestart"},
      {"the first rename is refused",
       fail_below(FileStep::rename_noreplace, FaultyDisk::inbox(0), FileError::no_permission),
       {true, false, false},
       "p0.jpg"},
      {"the second rename is refused",
       fail_below(FileStep::rename_noreplace, FaultyDisk::inbox(1), FileError::no_permission),
       {false, true, false},
       "p1.jpg"},
      {"the last rename is refused",
       fail_below(FileStep::rename_noreplace, FaultyDisk::inbox(2), FileError::io),
       {false, false, true},
       "p2.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDisk f;
    f.disk->set_rule(c.rule);
    const json events = f.confirm();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "moveComplete");
    EXPECT_FALSE(ApiTestAccess::busy(*f.api).batch.load());
    EXPECT_EQ(f.where(), c.in_inbox);
    expect_dutch_error(f.errors(), c.error);
    // The snapshot counts what is where, and says how many items were not moved.
    const json state = events.back()["data"];
    const auto left = std::count(c.in_inbox.begin(), c.in_inbox.end(), true);
    EXPECT_EQ(state["folder_counts"]["/photos/inbox"], left);
    EXPECT_EQ(state["stat_failed"], left == 0 ? json(nullptr) : json(left));
  }
}

TEST(ApiFaults, UndoThatCannotPutAPhotoBackSaysSoAndKeepsItFiled) {
  const FileStep refused_steps[] = {FileStep::rename_noreplace, FileStep::link};
  for (int stuck = 0; stuck < kPhotos; ++stuck) {
    SCOPED_TRACE(stuck);
    FaultyDisk f;
    f.confirm();
    ASSERT_EQ(f.where(), std::vector<bool>(kPhotos, false));
    // The way back into the inbox is shut for one photo, by whatever step the move would take.
    const std::string back = FaultyDisk::inbox(stuck);
    f.disk->set_rule([&](FileStep s, const std::string&, const std::string& to) {
      const bool refused =
          std::ranges::find(refused_steps, s) != std::end(refused_steps) || s == FileStep::copy_new;
      return refused && slashes(to) == back ? Fault{FileError::no_permission} : Fault{};
    });
    const json state = testing::call_ok(*f.api, "undo");
    std::vector<bool> expected(kPhotos, true);
    expected[stuck] = false;
    EXPECT_EQ(f.where(), expected);
    EXPECT_EQ(state["stat_undo_failed"], 1);
    EXPECT_EQ(state["folder_counts"]["/photos/inbox"], kPhotos - 1);
    expect_dutch_error(f.errors(), fmt::format("p{}.jpg", stuck));
  }
}

TEST(ApiFaults, LibraryOnAFailingDiskKeepsItsChangesForTheRun) {
  FaultyDisk f;
  const std::string before = f.read(f.paths.settings_path).value_or("");
  ASSERT_FALSE(before.empty());
  // A full disk: the settings file stays as it was, the new category holds for the run.
  f.disk->set_rule(fail_below(FileStep::open_new, "/settings", FileError::disk_full));
  json state = testing::call_ok(*f.api, "add_category", {"Reizen"});
  EXPECT_FALSE(state.contains("error"));
  EXPECT_NE(std::ranges::find(state["categories"], json("Reizen")), state["categories"].end());
  EXPECT_EQ(f.read(f.paths.settings_path), before);
  // An inbox folder that cannot be listed counts no photos and is not taken for gone; one that
  // is gone is named as such.
  f.disk->set_rule(fail_below(FileStep::list_folder, "/photos/inbox", FileError::io));
  ASSERT_TRUE(make_dirs(*f.mem, "/photos/tweede"));
  ApiTestAccess::library(*f.api).add_inbox_folder("/photos/tweede");
  ApiTestAccess::library(*f.api).add_inbox_folder("/photos/weg");
  state = testing::call_ok(*f.api, "get_state");
  EXPECT_EQ(state["folder_counts"]["/photos/inbox"], 0);
  EXPECT_EQ(state["missing_inbox_folders"], json::array({"/photos/weg"}));
  EXPECT_EQ(f.where(), std::vector<bool>(kPhotos, true));
}

}  // namespace
}  // namespace mirelune
