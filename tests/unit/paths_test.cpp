/*
 * Checks the path and name functions as pure text rules: tables pair an input with its expected
 * result, and no disk is touched. The path tests pass the Windows or POSIX rules as an argument,
 * so both sets are checked on either system. Only the last block, chosen at compile time, leaves
 * that argument out and shows which rules apply by default.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirelune {
namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

// The path is normalised before its last step is cut: C:\Photos\Old\..\Inbox becomes
// C:\Photos\Inbox, whose parent is C:\Photos. A root is its own parent, and .. cannot climb above
// it. For a network path \\server\share is the root, so nothing is cut from it, and it comes back
// with a closing backslash.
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

// Exactly two leading slashes are kept, as POSIX lets a system give them a meaning of their own;
// three or more fold into one. So //photos///inbox// gives //photos, but ///photos/inbox gives
// /photos.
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

// A .. cancels the step before it and stays when there is none: in a/../.. the first removes a and
// the second remains.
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

// The folder is taken as written, not normalised, so C:/Photos/ keeps its forward slashes. D: gets
// no separator either: D:\Familie would name a folder at the root instead of one in the drive's
// current folder. Under POSIX rules a closing backslash is part of the name, so a slash still
// follows it.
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

TEST(Paths, LastStepAndInsideUnderBothRules) {
  struct Case {
    const char* path;
    PathRules rules;
    const char* base;
  };
  // Closing separators are skipped before the last step is taken, so /a/b/ gives b.
  const Case cases[] = {
      {"/a/b.jpg", PathRules::posix, "b.jpg"},
      {"/a/b/", PathRules::posix, "b"},
      {"b.jpg", PathRules::posix, "b.jpg"},
      {"/", PathRules::posix, ""},
      {"a//b", PathRules::posix, "b"},
      {R"(C:\x\b.jpg)", PathRules::posix, R"(C:\x\b.jpg)"},  // one name here
      {R"(C:\Foto's/Natuur\\bos.jpg)", PathRules::windows, "bos.jpg"},
      {R"(C:\Inbox\)", PathRules::windows, "Inbox"},
      {R"(\\server\share\a.jpg)", PathRules::windows, "a.jpg"},
      {R"(C:\)", PathRules::windows, "C:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_basename(c.path, c.rules), c.base);
  }
  // The folder of a path, cut lexically: nothing in it is normalised.
  const PathCase posix[] = {
      {"/a/b.jpg", "/a"}, {"/a/b/", "/a"}, {"b.jpg", ""},      {"/b.jpg", "/"},
      {"/", "/"},         {"a//b", "a"},   {"/a/./b", "/a/."}, {R"(C:\x\b.jpg)", ""},
  };
  for (const auto& c : posix) EXPECT_EQ(path_dirname(c.input, PathRules::posix), c.expected);
  // The whole run of separators before the last step goes, while earlier ones stay as written:
  // C:\Foto's/Natuur\\bos.jpg gives C:\Foto's/Natuur. A drive root keeps its backslash, but
  // \\server\share comes back without one, unlike from parent_folder.
  const PathCase windows[] = {
      {R"(C:\Foto's\Natuur\bos.jpg)", R"(C:\Foto's\Natuur)"},
      {"C:/Foto's/Natuur/bos.jpg", "C:/Foto's/Natuur"},
      {R"(C:\Foto's/Natuur\\bos.jpg)", R"(C:\Foto's/Natuur)"},
      {R"(C:\Inbox\)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},
      {R"(\\server\share\a.jpg)", R"(\\server\share)"},
      {"a.jpg", ""},
  };
  for (const auto& c : windows) EXPECT_EQ(path_dirname(c.input, PathRules::windows), c.expected);
  // Inside means strictly below: a folder is not inside itself. /inbox/a.jpg begins with the text
  // /in, but no separator follows there. Under POSIX rules C:\in\a.jpg is one single name, so it
  // lies in no folder.
  EXPECT_TRUE(path_inside("/in/a.jpg", "/in", PathRules::posix));
  EXPECT_FALSE(path_inside("/inbox/a.jpg", "/in", PathRules::posix)) << "whole steps only";
  EXPECT_FALSE(path_inside("/in", "/in", PathRules::posix));
  EXPECT_FALSE(path_inside(R"(C:\in\a.jpg)", R"(C:\in)", PathRules::posix));
  EXPECT_TRUE(path_inside(R"(C:\in\a.jpg)", R"(C:\in)", PathRules::windows));
  EXPECT_TRUE(path_inside("C:/in/a.jpg", "C:/in", PathRules::windows));
}

// The names every disk takes, checked the same way on both systems.
TEST(NameRules, NamesEveryDiskTakes) {
  struct Case {
    std::string name;
    NameFault fault;
  };
  // Length counts UTF-16 units, with 255 as the most allowed. In the last row the emoji takes two,
  // so 128 + 2 + 126 makes 256 and is too long, though it holds only 255 characters. A device name
  // is matched in any letter case on the part before the first dot, less its closing spaces. The
  // name with a zero byte needs its length given, or the string would end at a.
  const Case cases[] = {
      {"Natuur", NameFault::none},
      {"Op reis!", NameFault::none},
      {"Zo\xC3\xAB & co", NameFault::none},
      {".verborgen", NameFault::none},
      {"Enz.jpg", NameFault::none},
      {"CONSOLE", NameFault::none},  // a device name only as the whole stem
      {"COM0", NameFault::none},     // COM and LPT count from 1
      {"LPT10", NameFault::none},
      {"Nul punten", NameFault::none},
      {"a.CON", NameFault::none},  // an extension named like a device is fine
      {std::string(255, 'a'), NameFault::none},
      {std::string(127, 'a') + "\xF0\x9F\x93\xB7", NameFault::none},  // 129 UTF-16 units
      {"", NameFault::not_plain},
      {".", NameFault::not_plain},
      {"..", NameFault::not_plain},
      {"Reis/Itali\xC3\xAB", NameFault::not_plain},
      {"a\\b", NameFault::not_plain},
      {std::string("a\0b", 3), NameFault::not_plain},
      {"\xFF", NameFault::not_text},
      {"a\xED\xA0\x80", NameFault::not_text},  // an unpaired surrogate in UTF-8's form
      {"Wat?", NameFault::forbidden_char},
      {"<tag>", NameFault::forbidden_char},
      {"a:b", NameFault::forbidden_char},
      {"\"x\"", NameFault::forbidden_char},
      {"a|b", NameFault::forbidden_char},
      {"*", NameFault::forbidden_char},
      {"a\tb", NameFault::control_char},
      {"a\nb", NameFault::control_char},
      {"\x1F", NameFault::control_char},
      {"Enz.", NameFault::trailing_dot_or_space},
      {"...", NameFault::trailing_dot_or_space},
      {"Zee ", NameFault::trailing_dot_or_space},
      {"CON", NameFault::reserved_device},
      {"prn", NameFault::reserved_device},
      {"Aux", NameFault::reserved_device},
      {"nUl.jpg", NameFault::reserved_device},
      {"NUL.tar.gz", NameFault::reserved_device},
      {"con .txt", NameFault::reserved_device},
      {"COM1", NameFault::reserved_device},
      {"com9.log", NameFault::reserved_device},
      {"LPT5", NameFault::reserved_device},
      {"COM\xC2\xB9", NameFault::reserved_device},  // COM with a superscript one
      {"CONOUT$", NameFault::reserved_device},
      {std::string(256, 'a'), NameFault::too_long},
      {std::string(128, 'a') + "\xF0\x9F\x93\xB7" + std::string(126, 'a'), NameFault::too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portable_name_fault(c.name), c.fault);
    // Asked for each row, so a name with another fault, or with none, must not pass for a device.
    EXPECT_EQ(is_reserved_device_name(c.name), c.fault == NameFault::reserved_device);
  }
}

// Each step gets the name rules, except that . and .. pass here while portable_name_fault calls
// them not_plain. The colon of a leading drive is skipped; one further on, as in a.jpg:stroom, is
// a forbidden character.
TEST(NameRules, EveryStepOfAWindowsPathAfterTheDrive) {
  struct Case {
    const char* path;
    NameFault fault;
  };
  const Case cases[] = {
      {"C:\\Users\\Zo\xC3\xAB\\Foto's\\a.jpg", NameFault::none},
      {"C:/Users/./a/../b.jpg", NameFault::none},
      {R"(\\server\share\a.jpg)", NameFault::none},
      {R"(..\a.jpg)", NameFault::none},
      {"C:", NameFault::none},
      {"", NameFault::none},
      {R"(C:\Fotos\Wat?\a.jpg)", NameFault::forbidden_char},
      {R"(C:\Fotos\a.jpg:stroom)", NameFault::forbidden_char},
      {R"(a\..\C:\x)", NameFault::forbidden_char},  // a relative step, not a drive
      {R"(D:\Enz.\a.jpg)", NameFault::trailing_dot_or_space},
      {R"(D:\Fotos\CON\a.jpg)", NameFault::reserved_device},
      {R"(D:\Fotos\nul.jpg)", NameFault::reserved_device},
      {"D:\\a\\b\x01", NameFault::control_char},
      {"D:\\a\\\xED\xA0\x80.jpg", NameFault::not_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_path_fault(c.path), c.fault);
  }
}

TEST(NameRules, LetterCaseDoesNotMakeANameNew) {
  // C3 89 is É and C3 A9 is é in UTF-8, so finding the third name in lower case takes more than
  // ASCII folding.
  NameSet names{"Zee.jpg", "Natuur", "\xC3\x89t\xC3\xA9"};  // "Été"
  for (const char* same : {"zee.jpg", "ZEE.JPG", "natuur", "NATUUR", "\xC3\xA9t\xC3\xA9"})
    EXPECT_TRUE(names.contains(same)) << same;
  // Only letter case is overlooked: accents, a closing space and the extension still tell names
  // apart.
  for (const char* other : {"Zee.jpeg", "Natuur ", "Ete", "zee_1.jpg"})
    EXPECT_FALSE(names.contains(other)) << other;
  // Bytes that are not UTF-8 match only themselves.
  names.insert("\xFF");
  EXPECT_TRUE(names.contains("\xFF"));
  // Were undecodable bytes folded to one replacement character, these two would wrongly match.
  EXPECT_FALSE(names.contains("\xFE"));
}

#ifdef _WIN32
TEST(Paths, NativeRulesAreWindowsHere) {
  EXPECT_EQ(parent_folder("C:/photos/inbox/"), R"(C:\photos)");
  EXPECT_EQ(parent_folder(R"(D:\inbox)"), R"(D:\)");
  EXPECT_EQ(join_path(R"(C:\photos)", "Feest"), R"(C:\photos\Feest)");
  EXPECT_EQ(normalize_path("C:/a/./b/../c"), R"(C:\a\c)");
}
#else
// The same calls without the rules argument; where the Windows build resolves the .. between
// backslashes, this one must leave the text untouched.
TEST(Paths, NativeRulesArePosixHere) {
  EXPECT_EQ(parent_folder("/photos/inbox/"), "/photos");
  EXPECT_EQ(join_path("/photos", "Feest"), "/photos/Feest");
  EXPECT_EQ(normalize_path("C:\\a\\..\\b"), "C:\\a\\..\\b") << "a backslash is a name character";
}
#endif

}  // namespace
}  // namespace mirelune
