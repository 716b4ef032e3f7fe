// The names a naming pass passes over: those it gave out and whatever the destination folder
// holds, both without regard to letter case, whatever the system's own disk does with case.
#include "filing/taken_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

void put(const std::string& path) {
  std::unique_ptr<WritableFile> f;
  ASSERT_EQ(system_file_system()->open_new(path, f), FileError::none) << path;
  ASSERT_EQ(f->close(), FileError::none);
}

TEST(TakenNames, GivenNamesAndFolderEntriesIgnoreLetterCase) {
  ScratchDir scratch;
  const std::string natuur = native(scratch / "Natuur");
  ASSERT_TRUE(make_dirs(*system_file_system(), native(natuur + "/Bos.jpg")));
  put(native(natuur + "/Zee.jpg"));
  const TakenNames taken{"Strand.jpg"};
  const std::pair<const char*, bool> cases[] = {
      {"Zee.jpg", true},    {"zee.jpg", true},    {"ZEE.JPG", true},   {"bos.JPG", true},
      {"strand.jpg", true}, {"zee_1.jpg", false}, {"Zee.jpeg", false}, {"Bos", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(taken.taken(natuur, name), expected) << name;
  // A folder that does not exist yet holds nothing; the names given out still count.
  const std::string missing = native(scratch / "Feest");
  EXPECT_FALSE(taken.taken(missing, "zee.jpg"));
  EXPECT_TRUE(taken.taken(missing, "STRAND.JPG"));
}

TEST(TakenNames, NumberingGoesOnWhereTheLastAskStopped) {
  ScratchDir scratch;
  const std::string natuur = native(scratch / "Natuur");
  ASSERT_TRUE(make_dirs(*system_file_system(), natuur));
  put(native(natuur + "/strand_3.jpg"));
  TakenNames taken{"STRAND_5.JPG"};
  // Each ask after the caller took the last answer; a name given between two asks, ahead of
  // where numbering stands, is passed over too.
  std::vector<std::string> given;
  for (int i = 0; i < 4; ++i) {
    given.push_back(taken.first_free_numbered(natuur, "strand", ".jpg"));
    taken.insert(given.back());
    if (i == 1) taken.insert("strand_7.jpg");
  }
  EXPECT_EQ(given, (std::vector<std::string>{"strand_2.jpg", "strand_4.jpg", "strand_6.jpg",
                                             "strand_8.jpg"}));
  // An answer the caller did not take is still free the next time.
  EXPECT_EQ(taken.first_free_numbered(natuur, "strand", ".jpg"), "strand_9.jpg");
  EXPECT_EQ(taken.first_free_numbered(natuur, "strand", ".jpg"), "strand_9.jpg");
  // Another base, extension or folder numbers from 2, against its own folder.
  EXPECT_EQ(taken.first_free_numbered(natuur, "zee", ".jpg"), "zee_2.jpg");
  EXPECT_EQ(taken.first_free_numbered(natuur, "strand", ".png"), "strand_2.png");
  EXPECT_EQ(taken.first_free_numbered(native(scratch / "Feest"), "strand", ".jpg"), "strand_3.jpg");
}

}  // namespace
}  // namespace mirelune
