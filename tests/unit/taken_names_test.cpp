// The names a naming pass passes over: those it gave out and whatever the destination folder
// holds, both without regard to letter case, whatever the system's own disk does with case.
#include "filing/taken_names.hpp"

#include <gtest/gtest.h>

#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "test_environment.hpp"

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
  const TakenNames taken{mirelune::testing::disk(), {"Strand.jpg"}};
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

TEST(TakenNames, FirstFreeGoesOnWhereTheLastAskStopped) {
  ScratchDir scratch;
  const std::string natuur = native(scratch / "Natuur");
  ASSERT_TRUE(make_dirs(*system_file_system(), natuur));
  put(native(natuur + "/zee_3.jpg"));
  TakenNames taken{mirelune::testing::disk(), {"zee_2.jpg"}};
  int asked = 0;
  const auto zee = [&](int n) {
    ++asked;
    return "zee_" + std::to_string(n) + ".jpg";
  };
  EXPECT_EQ(taken.first_free(natuur, "zee", 2, zee), "zee_4.jpg");
  // Until the caller takes it, the same name is free.
  EXPECT_EQ(taken.first_free(natuur, "zee", 2, zee), "zee_4.jpg");
  taken.insert("ZEE_4.JPG");
  EXPECT_EQ(taken.first_free(natuur, "zee", 2, zee), "zee_5.jpg");
  // Another form, or another folder, starts at its own beginning; the names given count in
  // every folder.
  EXPECT_EQ(taken.first_free(natuur, "bos", 2, [](int n) { return "bos_" + std::to_string(n); }),
            "bos_2");
  EXPECT_EQ(taken.first_free(native(scratch / "Feest"), "zee", 2, zee), "zee_3.jpg");

  // Thousands of photos of one name: each number is tried a bounded number of times, where
  // starting over for every photo tries some fifty million names.
  asked = 0;
  for (int i = 0; i < 10000; ++i) taken.insert(taken.first_free(natuur, "zee", 2, zee));
  EXPECT_EQ(taken.first_free(natuur, "zee", 2, zee), "zee_10005.jpg");
  EXPECT_LE(asked, 2 * 10000 + 10);
}

}  // namespace
}  // namespace mirelune
