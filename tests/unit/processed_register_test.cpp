/*
 * Exercises the register of processed photo names at two levels. The free functions read and write
 * one JSON file, going through the disk that the test environment supplies; ProcessedRegister puts
 * a choice between two such files on top. A save goes to the program folder if it can and to the
 * settings folder otherwise, and later loads follow whichever file is current. Real temporary
 * folders are used, with a plain file or a folder placed where the register wants the opposite, so
 * that writes and removals fail.
 */
#include "library/processed_register.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ProcessedRegister, LoadKeepsOnlyTexts) {
  struct Case {
    std::string content;
    std::set<std::string> names;
  };
  // From the first list a.jpg and b.jpg remain: the set folds the second a.jpg, and c.jpg is not
  // fetched out of its nested list. A different top-level value, a cut-off list, a byte that is
  // not UTF-8 or a leading byte order mark gives an empty set, not an error.
  const Case cases[] = {
      {R"(["a.jpg", 3, null, "b.jpg", "a.jpg", ["c.jpg"], {"d": 1}])", {"a.jpg", "b.jpg"}},
      {R"({"a.jpg": true})", {}},
      {R"("a.jpg")", {}},
      {R"(["a.jpg")", {}},
      {"[\"caf\xE9.jpg\"]", {}},
      {"\xEF\xBB\xBF[\"a.jpg\"]", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    write_file(dir / "processed.json", c.content);
    EXPECT_EQ(_load_processed_names(mirelune::testing::disk(), dir / "processed.json"), c.names);
  }
  TempDir dir;
  EXPECT_TRUE(_load_processed_names(mirelune::testing::disk(), dir / "missing.json").empty());
}

TEST(ProcessedRegister, SaveSortsByCodePointAndWritesRaw) {
  TempDir dir;
  const std::string path = dir / "app/processed.json";
  // Sorted by bytes, capitals come before small letters and the accented name last: A is 0x41, Z
  // 0x5A, a 0x61 and É starts with 0xC3.
  _save_processed_names(mirelune::testing::disk(), path,
                        {"b.jpg", "\xC3\x89t\xC3\xA9.jpg", "a.jpg", "A.jpg", "Z.png"});
  EXPECT_EQ(read_file(path),
            testing::native_newlines("[\n  \"A.jpg\",\n  \"Z.png\",\n  \"a.jpg\",\n  \"b.jpg\",\n  "
                                     "\"\xC3\x89t\xC3\xA9.jpg\"\n]"));
  _save_processed_names(mirelune::testing::disk(), path, {});
  EXPECT_EQ(read_file(path), "[]");
}

TEST(ProcessedRegister, NonUtf8NamesAreStoredReadably) {
  TempDir dir;
  const std::string path = dir / "processed.json";
  // A lone 0xE9 would make the whole file unreadable, as the load cases above show, so it is
  // stored as U+FFFD. The name read back therefore differs from the one saved.
  _save_processed_names(mirelune::testing::disk(), path, {"caf\xE9.jpg", "a.jpg"});
  EXPECT_EQ(_load_processed_names(mirelune::testing::disk(), path),
            (std::set<std::string>{"a.jpg", "caf\xEF\xBF\xBD.jpg"}));
}

TEST(ProcessedRegister, ClearDeletesAndIgnoresFailures) {
  TempDir dir;
  const std::string path = dir / "processed.json";
  _save_processed_names(mirelune::testing::disk(), path, {"a.jpg"});
  clear_processed_names(mirelune::testing::disk(), path);
  EXPECT_FALSE(std::filesystem::exists(path));
  clear_processed_names(mirelune::testing::disk(), path);  // no file: nothing happens
  EXPECT_TRUE(_load_processed_names(mirelune::testing::disk(), path).empty());
}

// A folder that cannot be written even by root: its place is taken by a plain file.
TEST(ProcessedRegister, KeptInTheSettingsFolderWhenTheProgramFolderCannotBeWritten) {
  TempDir dir;
  write_file(dir / "app", "geen map");
  const std::string primary = dir / "app/processed.json";
  const std::string fallback = dir / "settings/processed.json";
  std::vector<std::string> reports;
  ProcessedRegister reg(mirelune::testing::disk(), primary, fallback,
                        [&](const std::string& l) { reports.push_back(l); });

  reg.save({"a.jpg"});
  EXPECT_EQ(_load_processed_names(mirelune::testing::disk(), fallback),
            std::set<std::string>{"a.jpg"});
  EXPECT_EQ(reg.current_path(), fallback);
  EXPECT_EQ(reg.load(), std::set<std::string>{"a.jpg"});
  EXPECT_TRUE(reports.empty());

  // Once the program folder can be written again, the register goes back there whole.
  std::filesystem::remove(dir / "app");
  // The fallback still holds the only copy here, so these names must come from there before the
  // save moves them back.
  auto names = reg.load();
  names.insert("b.jpg");
  reg.save(names);
  EXPECT_EQ(_load_processed_names(mirelune::testing::disk(), primary),
            (std::set<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_FALSE(std::filesystem::exists(fallback));
  EXPECT_EQ(reg.current_path(), primary);

  // Emptying when the file beside the program cannot be removed (here: it is a folder).
  std::filesystem::remove(primary);
  // A folder with something in it can be neither removed nor overwritten as a file. The emptied
  // register must then live in the fallback, or the next load would look at the blocked place.
  write_file(primary + "/x", "");
  reg.clear();
  EXPECT_EQ(reg.current_path(), fallback);
  EXPECT_TRUE(reg.load().empty());
}

TEST(ProcessedRegister, ASaveThatLandsNowhereIsReportedOnce) {
  TempDir dir;
  write_file(dir / "app", "geen map");
  write_file(dir / "settings", "geen map");
  std::vector<std::string> reports;
  ProcessedRegister reg(mirelune::testing::disk(), dir / "app/processed.json",
                        dir / "settings/processed.json",
                        [&](const std::string& l) { reports.push_back(l); });
  reg.save({"a.jpg"});
  reg.save({"a.jpg", "b.jpg"});
  // Both saves fail at both places, yet the second adds no line.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("kan niet worden opgeslagen"), std::string::npos);
  EXPECT_TRUE(reg.load().empty());
}

}  // namespace
}  // namespace mirelune
