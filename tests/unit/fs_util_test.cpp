// The folder helpers of the bridge and the analysis, on the file seam, under a folder whose name
// lies outside ASCII (and, on Windows, outside any one ANSI code page).
#include "common/fs_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

TEST(FsUtil, ListsCountsAndFindsEntriesUnderAnyName) {
  ScratchDir scratch;
  auto fs = system_file_system();
  const std::string dir = native(scratch / "Zo\xC3\xAB");
  const std::string polish =
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA.webp";
  // A folder named like a photo is counted too: the count reads the names alone.
  ASSERT_TRUE(make_dirs(*fs, native(dir + "/map.png")));
  for (const std::string& name : {std::string("a.JPG"), std::string("b.txt"), polish}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(fs->open_new(native(dir + "/" + name), f), FileError::none) << name;
  }
  auto names = list_entry_names(mirelune::testing::disk(), dir);
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.JPG", "b.txt", "map.png", polish}));
  EXPECT_EQ(count_image_entries(mirelune::testing::disk(), dir).photos, 3u);
  const std::string missing = native(dir + "/nergens");
  std::vector<std::size_t> photos;
  for (const auto& c : count_image_entries_each(mirelune::testing::disk(), {dir, missing, "", dir}))
    photos.push_back(c.photos);
  EXPECT_EQ(photos, (std::vector<std::size_t>{3, 0, 0, 3}));
  EXPECT_EQ(list_entry_names(mirelune::testing::disk(), missing), std::nullopt);
  EXPECT_EQ(list_entry_names(mirelune::testing::disk(), ""), std::nullopt)
      << "the empty path is not the current folder";

  EXPECT_TRUE(path_exists(mirelune::testing::disk(), native(dir + "/" + polish)));
  EXPECT_TRUE(path_exists(mirelune::testing::disk(), native(dir + "/map.png")));
  EXPECT_FALSE(path_exists(mirelune::testing::disk(), native(dir + "/c.jpg")));
  EXPECT_FALSE(path_exists(mirelune::testing::disk(), ""));
}

}  // namespace
}  // namespace mirelune
