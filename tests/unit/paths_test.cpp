#include "common/paths.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

TEST(Paths, ParentFolderWindowsRules) {
  const PathCase cases[] = {
      {R"(D:\Inbox)", R"(D:\)"},
      {R"(C:\Photos\Inbox\)", R"(C:\Photos)"},
      {R"(C:\Photos\Inbox)", R"(C:\Photos)"},
      {"C:/Photos/Inbox", R"(C:\Photos)"},
      {R"(C:\\Photos\\\Inbox\\)", R"(C:\Photos)"},
      {R"(C:\Photos\.\Inbox\.)", R"(C:\Photos)"},
      {R"(C:\Photos\Old\..\Inbox)", R"(C:\Photos)"},
      {R"(C:\..\..\Inbox)", R"(C:\)"},
      {R"(D:\)", R"(D:\)"},
      {"D:/", R"(D:\)"},
      {R"(D:\Inbox\..)", R"(D:\)"},
      {R"(\\server\share\Inbox)", R"(\\server\share\)"},
      {R"(\\server\share\Photos\Inbox\)", R"(\\server\share\Photos)"},
      {R"(\\server\share)", R"(\\server\share\)"},
      {"//server/share/Inbox", R"(\\server\share\)"},
      {R"(\Photos\Inbox)", R"(\Photos)"},
      {"Inbox", ""},
      {R"(Photos\Inbox)", "Photos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parent_folder(c.input, PathRules::windows), c.expected);
  }
}

TEST(Paths, ParentFolderPosixRules) {
  const PathCase cases[] = {
      {"/photos/inbox/", "/photos"},
      {"/photos/inbox", "/photos"},
      {"/inbox", "/"},
      {"/", "/"},
      {"//photos///inbox//", "//photos"},
      {"///photos/inbox", "/photos"},
      {"/photos/./inbox/.", "/photos"},
      {"/photos/old/../inbox", "/photos"},
      {"/../../inbox", "/"},
      {"/inbox/..", "/"},
      {"photos/inbox", "photos"},
      {"inbox", ""},
      {"C:\\Photos\\Inbox", ""},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parent_folder(c.input, PathRules::posix), c.expected);
  }
}

TEST(Paths, Normalize) {
  EXPECT_EQ(normalize_path("", PathRules::posix), ".");
  EXPECT_EQ(normalize_path("a/../..", PathRules::posix), "..");
  EXPECT_EQ(normalize_path("./a//b/", PathRules::posix), "a/b");
  EXPECT_EQ(normalize_path("", PathRules::windows), ".");
  EXPECT_EQ(normalize_path("C:", PathRules::windows), "C:");
  EXPECT_EQ(normalize_path(R"(C:a\..\..\b)", PathRules::windows), R"(C:..\b)");
  EXPECT_EQ(normalize_path("c:/x/./y/", PathRules::windows), R"(c:\x\y)");
}

TEST(Paths, NormalizingNeverTurnsARelativeStepIntoADrive) {
  const PathCase cases[] = {
      {R"(a\..\C:\x)", R"(.\C:\x)"},
      {R"(.\D:)", R"(.\D:)"},
      {R"(.\D:.\D:r)", R"(.\D:.\D:r)"},
      {R"(..\C:)", R"(..\C:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string once = normalize_path(c.input, PathRules::windows);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(normalize_path(once, PathRules::windows), once);
  }
}

TEST(Paths, JoinAddsNoSeparatorWhenOneIsThere) {
  struct Case {
    const char* folder;
    const char* name;
    PathRules rules;
    const char* expected;
  };
  const Case cases[] = {
      {R"(C:\Photos\Inbox)", "a.jpg", PathRules::windows, R"(C:\Photos\Inbox\a.jpg)"},
      {R"(C:\Photos\Inbox\)", "a.jpg", PathRules::windows, R"(C:\Photos\Inbox\a.jpg)"},
      {"C:/Photos/", "a.jpg", PathRules::windows, "C:/Photos/a.jpg"},
      {R"(D:\)", "Familie", PathRules::windows, R"(D:\Familie)"},
      {"D:", "Familie", PathRules::windows, "D:Familie"},
      {"", "Familie", PathRules::windows, "Familie"},
      {"/photos/inbox", "a.jpg", PathRules::posix, "/photos/inbox/a.jpg"},
      {"/photos/inbox/", "a.jpg", PathRules::posix, "/photos/inbox/a.jpg"},
      {"/", "Familie", PathRules::posix, "/Familie"},
      {"", "Familie", PathRules::posix, "Familie"},
      {"C:\\x\\", "a", PathRules::posix, "C:\\x\\/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    EXPECT_EQ(join_path(c.folder, c.name, c.rules), c.expected);
  }
}

#ifdef _WIN32
TEST(Paths, NativeRulesAreWindowsHere) {
  EXPECT_EQ(parent_folder("C:/photos/inbox/"), R"(C:\photos)");
  EXPECT_EQ(parent_folder(R"(D:\inbox)"), R"(D:\)");
  EXPECT_EQ(join_path(R"(C:\photos)", "Feest"), R"(C:\photos\Feest)");
  EXPECT_EQ(normalize_path("C:/a/./b/../c"), R"(C:\a\c)");
}
#else
TEST(Paths, NativeRulesArePosixHere) {
  EXPECT_EQ(parent_folder("/photos/inbox/"), "/photos");
  EXPECT_EQ(join_path("/photos", "Feest"), "/photos/Feest");
  EXPECT_EQ(normalize_path("C:\\a\\..\\b"), "C:\\a\\..\\b") << "a backslash is a name character";
}
#endif

}  // namespace
}  // namespace mirelune
