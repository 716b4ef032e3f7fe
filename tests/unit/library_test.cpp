/*
 * Checks the settings library from its file to its public calls and back: load takes what it can
 * use from settings.json, edits change the state in memory, and those that write store the whole
 * state again. Many tests therefore look twice, once at the object and once at the file or at a
 * second Library that loads the same path. A Library here is loaded before it is used. The last
 * test runs edits and snapshots on two threads to show that a copy is taken as one consistent
 * whole.
 */
#include "library/library.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json_file.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These have to match the built-in categories in content and order, since the tests compare whole
// lists with them.
const std::vector<std::string> kDefaults = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};

TEST(Library, JsonTruthy) {
  // Texts and containers are judged by being empty or not, never by what they hold. That is why "
  // ", "false", [0] and {"a": 0} count as on, while "" and [] count as off.
  const json off[] = {false, nullptr, 0, 0.0, "", json::array(), json::object(), 0u};
  const json on[] = {true,   1, -1, 0.5, "x", " ", json::array({0}), json::object({{"a", 0}}),
                     "false"};
  for (const auto& v : off) EXPECT_FALSE(json_truthy(v)) << v.dump();
  for (const auto& v : on) EXPECT_TRUE(json_truthy(v)) << v.dump();
}

TEST(Library, NoFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  Library lib(mirelune::testing::disk(), dir / "BeeldSchikker/settings.json");
  lib.load();
  LibraryCopy c = lib.copy();
  // Comparing the dumped text checks the order of the keys along with their values.
  EXPECT_EQ(c.settings.dump(),
            R"({"language":"nl","add_exif_date":false,"create_subfolders":false,)"
            R"("detect_duplicates":false,"show_thumbnails":true,"allow_reprocessing":false,)"
            R"("output_folder":""})");
  EXPECT_TRUE(c.inbox_folders.empty());
  EXPECT_TRUE(c.selected_inbox_folders.empty());
  EXPECT_EQ(c.categories, kDefaults);
  EXPECT_TRUE(c.category_locations.empty());
  // Loading must not even create the folder; that is left to the first save.
  EXPECT_FALSE(std::filesystem::exists(dir / "BeeldSchikker"));
}

TEST(Library, DamagedFilesGiveTheDefaults) {
  // The second entry breaks off after a usable language key. Nothing may be rescued from it: the
  // settings have to be the defaults as a whole, not a mix of both.
  const std::string bad[] = {
      R"(["a", "b"])",
      R"({"language": "en", "categories": ["A")",
      "\xEF\xBB\xBF{\"language\": \"en\"}",
      "{\"language\": \"caf\xE9\"}",
      "12",
      "",
  };
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    TempDir dir;
    write_file(dir / "settings.json", content);
    Library lib(mirelune::testing::disk(), dir / "settings.json");
    lib.load();
    EXPECT_EQ(lib.settings(), default_settings());
    EXPECT_EQ(lib.categories(), kDefaults);
    // The next save replaces the damaged file.
    lib.save_setting("language", "nl");
    EXPECT_EQ(load_json_object(mirelune::testing::disk(), dir / "settings.json")["categories"],
              json(kDefaults));
  }
}

TEST(Library, LoadTakesKnownKeysAndCleansTheRest) {
  TempDir dir;
  write_file(dir / "settings.json", R"({
    "extra": 1,
    "show_thumbnails": null,
    "language": "en",
    "output_folder": 7,
    "inbox_folders": ["/a", 3, "/b", "/a"],
    "selected_inbox_folders": ["/b", "/b", null, "/x"],
    "categories": ["Feest", {"x": 1}, "Zee"],
    "category_locations": {"Feest": "/f", "Natuur": 5, "Zee": "", "Oud": "/o"}
  })");
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  LibraryCopy c = lib.copy();
  // Defaults' order, file values whatever their type, unknown keys dropped.
  EXPECT_EQ(c.settings.dump(),
            R"({"language":"en","add_exif_date":false,"create_subfolders":false,)"
            R"("detect_duplicates":false,"show_thumbnails":null,"allow_reprocessing":false,)"
            R"("output_folder":7})");
  // The number 3 is dropped but the second "/a" stays: this list is cleaned by type only. The
  // selected folders below also lose their duplicates, and keep "/x" although it is not a listed
  // folder.
  EXPECT_EQ(c.inbox_folders, (std::vector<std::string>{"/a", "/b", "/a"}));
  EXPECT_EQ(c.selected_inbox_folders, (std::vector<std::string>{"/b", "/x"}));
  EXPECT_EQ(c.categories, (std::vector<std::string>{"Feest", "Zee"}));
  // Natuur goes because its location is a number. Zee stays with its empty text, and Oud stays
  // although it is not among the categories, which leaves three entries.
  ASSERT_EQ(c.category_locations.size(), 3u);
  EXPECT_EQ(c.category_locations[0], (std::pair<std::string, std::string>{"Feest", "/f"}));
  EXPECT_EQ(c.category_locations[1].first, "Zee");
  EXPECT_EQ(c.category_locations[2].first, "Oud");
  EXPECT_EQ(lib.custom_location("Feest"), "/f");
  EXPECT_EQ(lib.custom_location("Zee"), std::nullopt);  // empty text counts as none
  EXPECT_EQ(lib.custom_location("Natuur"), std::nullopt);
  // The file's null took the place of the default true, and null counts as off. The 7 for
  // output_folder is kept as well and counts as on.
  EXPECT_FALSE(lib.option_on("show_thumbnails"));
  EXPECT_TRUE(lib.option_on("output_folder"));
  // Only folders that are both selected and listed come back: "/b" and "/x" are selected, but "/x"
  // is not in inbox_folders.
  EXPECT_EQ(lib.selected_listed_folders(), (std::vector<std::string>{"/b"}));
}

TEST(Library, OptionalOptionsSurviveARestartOnceSet) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"capture_date": true, "heic_photos": 0, "extra": 1})");
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  const json s = lib.settings();
  EXPECT_EQ(s["capture_date"], true);
  EXPECT_EQ(s["heic_photos"], 0);
  // An optional option that the file does not mention stays absent instead of becoming false.
  // Reading it through photo_formats still gives false, as the last check shows.
  EXPECT_FALSE(s.contains("tiff_photos"));
  EXPECT_FALSE(s.contains("extra"));
  EXPECT_TRUE(lib.option_on("capture_date"));
  EXPECT_FALSE(lib.photo_formats().heic);
  EXPECT_FALSE(lib.photo_formats().tiff);
}

TEST(Library, CategoriesSavedBeforeTheNameRulesStayAsTheyAre) {
  // Names that add_category refuses today, and two that differ in letter case only: they load,
  // keep their order and are written back unchanged; removing one removes that one alone.
  TempDir dir;
  write_file(dir / "settings.json",
             R"({"categories": ["Natuur", "natuur", "Wat?", "CON", "Enz."]})");
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  const std::vector<std::string> stored{"Natuur", "natuur", "Wat?", "CON", "Enz."};
  EXPECT_EQ(lib.categories(), stored);
  // Adding compares without regard to letter case, so both stored spellings stand in the way of
  // this one. Removing, further down, matches the exact spelling and leaves "Natuur" alone.
  EXPECT_FALSE(lib.add_category("NATUUR"));
  EXPECT_TRUE(lib.add_category("Dieren"));
  auto expected = stored;
  expected.push_back("Dieren");
  EXPECT_EQ(load_json_object(mirelune::testing::disk(), dir / "settings.json")["categories"],
            json(expected));
  lib.remove_category("natuur");
  EXPECT_EQ(lib.categories(),
            (std::vector<std::string>{"Natuur", "Wat?", "CON", "Enz.", "Dieren"}));
}

TEST(Library, WrongTypesForTheLibraryKeys) {
  // A value of the wrong type counts as if the key were missing. In the last file the list loses
  // its three elements because none is a text, and an empty category list gives the defaults, just
  // like the "categories": [] in the second.
  const std::string files[] = {
      R"({"inbox_folders": "/a", "selected_inbox_folders": {"a": 1}, "categories": "Feest",
          "category_locations": ["Feest", "/f"]})",
      R"({"inbox_folders": null, "selected_inbox_folders": 5, "categories": [],
          "category_locations": "x"})",
      R"({"categories": [1, null, []]})",
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    TempDir dir;
    write_file(dir / "settings.json", f);
    Library lib(mirelune::testing::disk(), dir / "settings.json");
    lib.load();
    LibraryCopy c = lib.copy();
    EXPECT_TRUE(c.inbox_folders.empty());
    EXPECT_TRUE(c.selected_inbox_folders.empty());
    EXPECT_EQ(c.categories, kDefaults);
    EXPECT_TRUE(c.category_locations.empty());
  }
}

TEST(Library, SavedFileHasTheExactForm) {
  TempDir dir;
  Library lib(mirelune::testing::disk(), dir / "s/settings.json");
  lib.load();
  // A key without a default is accepted and written after the known settings, but before the four
  // keys the library manages itself.
  lib.save_setting("zoom", 2);
  lib.save_setting("categories", "ignored: the library's own value wins");
  // Adding a folder also selects it, so the path appears in both lists. JSON doubles each
  // backslash in the file.
  lib.add_inbox_folder("C:\\Foto's\\Inbox");
  lib.change_category_location("Feest", "/mnt/fééste");
  EXPECT_EQ(read_file(dir / "s/settings.json"),
            testing::native_newlines("{\n"
                                     "  \"language\": \"nl\",\n"
                                     "  \"add_exif_date\": false,\n"
                                     "  \"create_subfolders\": false,\n"
                                     "  \"detect_duplicates\": false,\n"
                                     "  \"show_thumbnails\": true,\n"
                                     "  \"allow_reprocessing\": false,\n"
                                     "  \"output_folder\": \"\",\n"
                                     "  \"zoom\": 2,\n"
                                     "  \"inbox_folders\": [\n"
                                     "    \"C:\\\\Foto's\\\\Inbox\"\n"
                                     "  ],\n"
                                     "  \"selected_inbox_folders\": [\n"
                                     "    \"C:\\\\Foto's\\\\Inbox\"\n"
                                     "  ],\n"
                                     "  \"categories\": [\n"
                                     "    \"Familie\",\n"
                                     "    \"Vakantie\",\n"
                                     "    \"Natuur\",\n"
                                     "    \"Feest\",\n"
                                     "    \"Overig\"\n"
                                     "  ],\n"
                                     "  \"category_locations\": {\n"
                                     "    \"Feest\": \"/mnt/fééste\"\n"
                                     "  }\n"
                                     "}"));
  // A new key is not loaded at the next start, and the next save drops it.
  Library again(mirelune::testing::disk(), dir / "s/settings.json");
  again.load();
  // Asking for a key that is not there gives null. The save after it writes only what was loaded,
  // which is how "zoom" disappears from the file.
  EXPECT_TRUE(again.setting("zoom").is_null());
  again.save();
  EXPECT_FALSE(
      load_json_object(mirelune::testing::disk(), dir / "s/settings.json").contains("zoom"));
}

TEST(Library, EmptyContainersOnTheKeysLine) {
  TempDir dir;
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  lib.save();
  std::string text = read_file(dir / "settings.json");
  EXPECT_NE(text.find(testing::native_newlines("\"inbox_folders\": [],\n")), std::string::npos)
      << text;
  EXPECT_NE(text.find(testing::native_newlines("\"category_locations\": {}\n}")), std::string::npos)
      << text;
  // The file ends at the closing brace, without a line break after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(Library, EditsAndWhenTheyWrite) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  Library lib(mirelune::testing::disk(), path);
  lib.load();
  // Reports whether the file exists and then removes it, so each call covers only the edits made
  // since the previous one. The library keeps its state in memory, so the next save brings the
  // file back complete.
  auto written = [&] {
    bool there = std::filesystem::exists(path);
    std::filesystem::remove(path);
    return there;
  };

  EXPECT_FALSE(lib.add_category(""));
  EXPECT_FALSE(written());
  EXPECT_FALSE(lib.add_category("Feest"));
  EXPECT_FALSE(written());
  // A disk that ignores letter case would file both into one folder.
  EXPECT_FALSE(lib.add_category("feest"));
  EXPECT_FALSE(written());
  // The answer is the stored spelling, not the one asked for. Only whole names match, so "Feesten"
  // is still free and can be added below.
  EXPECT_EQ(lib.same_category("FEEST"), "Feest");
  EXPECT_EQ(lib.same_category("Feesten"), std::nullopt);
  EXPECT_TRUE(lib.add_category("Feesten"));
  EXPECT_TRUE(written());

  EXPECT_TRUE(lib.add_inbox_folder("/in"));
  EXPECT_TRUE(written());
  lib.toggle_inbox_folder("/in", false);
  EXPECT_TRUE(written());
  EXPECT_FALSE(lib.add_inbox_folder("/in"));  // listed: changes nothing, selection included
  EXPECT_FALSE(written());
  EXPECT_TRUE(lib.copy().selected_inbox_folders.empty());

  lib.toggle_inbox_folder("/elders", true);  // not listed: still selected
  // Selecting twice adds the folder once. The write check after these lines covers the three
  // toggles together, not each of them separately.
  lib.toggle_inbox_folder("/elders", true);
  EXPECT_EQ(lib.copy().selected_inbox_folders, std::vector<std::string>{"/elders"});
  lib.toggle_inbox_folder("/nooit", false);
  EXPECT_TRUE(written());

  lib.change_category_location("Oud", "/x");
  // A second location for the same category replaces the first instead of adding another entry.
  lib.change_category_location("Oud", "/y");
  EXPECT_EQ(lib.custom_location("Oud"), "/y");
  lib.remove_category("Oud");  // not listed, but its location goes
  EXPECT_EQ(lib.custom_location("Oud"), std::nullopt);
  EXPECT_TRUE(written());

  // Removing a folder that is not listed changes nothing but still writes, unlike a refused add.
  // Setting the output folder to the value it already has does the same.
  lib.remove_inbox_folder("/niet-er");
  EXPECT_TRUE(written());
  lib.set_output_folder("");
  EXPECT_TRUE(written());
  lib.remove_inbox_folder("/in");
  EXPECT_TRUE(lib.inbox_folders().empty());
}

TEST(Library, UnwritableFolderKeepsChangesInMemory) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  // The path runs through an ordinary file, so the folders it needs cannot be created and each
  // save fails.
  Library lib(mirelune::testing::disk(), dir / "blocker/BeeldSchikker/settings.json");
  lib.load();
  // The result tells that the list changed, not that the change reached the disk.
  EXPECT_TRUE(lib.add_category("Dieren"));
  EXPECT_EQ(lib.categories().back(), "Dieren");
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST(Library, InvalidUtf8NeverReachesJson) {
  TempDir dir;
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  // The lone byte E9 is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD, on
  // its way into the library. Dumping a text with invalid bytes throws by default, so a single bad
  // path could otherwise block every later save.
  lib.add_inbox_folder("/foto's/caf\xE9");
  lib.save_setting("k\xFF", "v");
  EXPECT_EQ(lib.inbox_folders().front(), "/foto's/caf\xEF\xBF\xBD");
  EXPECT_NO_THROW(lib.document().dump());
  EXPECT_TRUE(load_json_file(mirelune::testing::disk(), dir / "settings.json").has_value());
}

TEST(LibraryConcurrency, SnapshotsDuringEditsAreWhole) {
  TempDir dir;
  Library lib(mirelune::testing::disk(), dir / "settings.json");
  lib.load();
  // The editor sets this after its last edit and the reader polls it. It is atomic because both
  // threads use it without a lock.
  std::atomic<bool> stop{false};
  std::jthread editor([&] {
    for (int i = 0; i < 120; ++i) {
      std::string f = "/in/" + std::to_string(i);
      lib.add_inbox_folder(f);
      lib.add_category("c" + std::to_string(i));
      lib.save_setting("output_folder", f);
      // Runs for 0, 3, 6 and so on up to 117, which makes 40 of the 120 folders.
      if (i % 3 == 0) lib.remove_inbox_folder(f);
    }
    stop = true;
  });
  std::jthread reader([&] {
    while (!stop) {
      LibraryCopy c = lib.copy();
      // add_inbox_folder appends to both lists in one step: a reader never sees one without
      // the other.
      for (const auto& f : c.inbox_folders)
        ASSERT_NE(std::ranges::find(c.selected_inbox_folders, f), c.selected_inbox_folders.end());
      // The editor only adds categories, so no snapshot can hold fewer than the defaults.
      ASSERT_GE(c.categories.size(), kDefaults.size());
      (void)lib.document().dump();
      (void)lib.option_on("output_folder");
    }
  });
  // The reader loops until the editor has set stop, and the checks below need the final state, so
  // both threads have to be finished first.
  editor.join();
  reader.join();
  // 120 folders added minus the 40 removed again.
  EXPECT_EQ(lib.inbox_folders().size(), 80u);
  // The file ends with the last state.
  Library again(mirelune::testing::disk(), dir / "settings.json");
  again.load();
  EXPECT_EQ(again.copy().inbox_folders, lib.copy().inbox_folders);
  // The last round has i = 119. Its folder is not removed, since 119 is not divisible by 3, and
  // its path is also the last output folder saved.
  EXPECT_EQ(again.setting("output_folder"), "/in/119");
}

}  // namespace
}  // namespace mirelune
