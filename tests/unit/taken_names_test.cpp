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

}  // namespace
}  // namespace mirelune
