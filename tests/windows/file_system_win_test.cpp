// What only Windows brings to the file seam: UTF-16 names, the read-only attribute, files held
// open by another program, and a move between two drive letters.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "platform/win_text.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

class WindowsFileSystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileSystem> fs = system_file_system();
  ScratchDir scratch;
  std::string at(const std::string& rel) const { return scratch.path() + "\\" + rel; }
  void put(const std::string& path, std::string_view content) {
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(fs->open_new(path, f), FileError::none) << path;
    ASSERT_EQ(f->append(content), FileError::none);
    ASSERT_EQ(f->sync(), FileError::none);
    ASSERT_EQ(f->close(), FileError::none);
  }
  std::string get(const std::string& path) {
    auto r = read_whole_file(*fs, path, 1 << 20);
    return r ? *r : "<fout>";
  }
};

TEST_F(WindowsFileSystemTest, NamesOutsideTheAnsiCodePageSurvive) {
  // "Zoë" and a Polish and a Greek name: none of them fits one ANSI code page.
  const std::string dir = at("Zo\xC3\xAB");
  const std::string name =
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA_\xCE\xB8\xCE\xAC\xCE\xBB\xCE\xB1\xCF\x83\xCF\x83\xCE\xB1.jpg";
  ASSERT_TRUE(make_dirs(*fs, dir + "\\in"));
  put(dir + "\\in\\" + name, "foto");
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(dir + "\\in", names), FileError::none);
  EXPECT_EQ(names, std::vector<std::string>{name});
  // The wide name on the disk is the same text.
  EXPECT_NE(GetFileAttributesW(to_wide(dir + "\\in\\" + name).c_str()), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(move_file(*fs, dir + "\\in\\" + name, dir + "\\" + name));
  EXPECT_EQ(get(dir + "\\" + name), "foto");
  EXPECT_FALSE(path_exists(*fs, dir + "\\in\\" + name));
  // Both separators are accepted.
  EXPECT_TRUE(path_exists(*fs, scratch.path() + "/Zo\xC3\xAB/" + name));
}

TEST_F(WindowsFileSystemTest, ReadOnlyAttributeIsKeptByTheCopyAndCanBeSetBack) {
  put(at("a.jpg"), "foto");
  FileStatus st;
  ASSERT_EQ(fs->status(at("a.jpg"), true, st), FileError::none);
  const std::uint32_t writable = st.permissions;
  ASSERT_TRUE(SetFileAttributesW(to_wide(at("a.jpg")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(fs->status(at("a.jpg"), true, st), FileError::none);
  EXPECT_NE(st.permissions, writable);

  ASSERT_EQ(fs->copy_new(at("a.jpg"), at("b.jpg")), FileError::none);
  FileStatus copy;
  ASSERT_EQ(fs->status(at("b.jpg"), true, copy), FileError::none);
  EXPECT_EQ(copy.permissions, st.permissions);
  EXPECT_EQ(copy.modified_ns, st.modified_ns);
  ASSERT_EQ(fs->set_permissions(at("b.jpg"), writable), FileError::none);
  ASSERT_EQ(fs->status(at("b.jpg"), true, copy), FileError::none);
  EXPECT_EQ(copy.permissions, writable);
  for (const char* n : {"a.jpg", "b.jpg"})
    SetFileAttributesW(to_wide(at(n)).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFileSystemTest, AFileHeldOpenByAnotherProgramIsBusyNotLost) {
  put(at("a.jpg"), "foto");
  // Another program that shares nothing, as some editors and virus scanners do.
  HANDLE other = CreateFileW(to_wide(at("a.jpg")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fs->remove_file(at("a.jpg")), FileError::busy);
  auto moved = move_file(*fs, at("a.jpg"), at("b.jpg"));
  EXPECT_FALSE(moved);
  CloseHandle(other);
  EXPECT_EQ(get(at("a.jpg")), "foto");
  EXPECT_FALSE(path_exists(*fs, at("b.jpg")));
}

TEST_F(WindowsFileSystemTest, MoveBetweenTwoDriveLettersCopiesKeepsTheTimeAndNeverReplaces) {
  const char* other = std::getenv("MIRELUNE_TEST_OTHER_VOLUME");
  if (!other || !*other) GTEST_SKIP() << "no second volume (scripts/test-windows sets one up)";
  ScratchDir other_dir(other);
  put(at("a.jpg"), "foto");
  FileStatus before;
  ASSERT_EQ(fs->status(at("a.jpg"), true, before), FileError::none);
  const std::string to = other_dir.path() + "\\b.jpg";
  EXPECT_EQ(fs->rename_noreplace(at("a.jpg"), to), FileError::cross_volume);
  EXPECT_EQ(fs->link(at("a.jpg"), to), FileError::cross_volume);

  ASSERT_TRUE(move_file(*fs, at("a.jpg"), to));
  EXPECT_EQ(get(to), "foto");
  EXPECT_FALSE(path_exists(*fs, at("a.jpg")));
  FileStatus after;
  ASSERT_EQ(fs->status(to, true, after), FileError::none);
  EXPECT_EQ(after.modified_ns, before.modified_ns);
  EXPECT_NE(after.volume, before.volume);
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(other_dir.path(), names), FileError::none);
  EXPECT_EQ(names, std::vector<std::string>{"b.jpg"}) << "no temporary copy left behind";

  // A second photo of the same name is refused and stays where it was.
  put(at("a.jpg"), "andere");
  EXPECT_FALSE(move_file(*fs, at("a.jpg"), to));
  EXPECT_EQ(get(to), "foto");
  EXPECT_EQ(get(at("a.jpg")), "andere");
  ASSERT_EQ(fs->list_folder(other_dir.path(), names), FileError::none);
  EXPECT_EQ(names, std::vector<std::string>{"b.jpg"});
}

TEST(WindowsPathHelpers, BothSeparatorsAndDriveRoots) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {R"(C:\Foto's\Natuur\bos.jpg)", R"(C:\Foto's\Natuur)", "bos.jpg"},
      {"C:/Foto's/Natuur/bos.jpg", "C:/Foto's/Natuur", "bos.jpg"},
      {R"(C:\Foto's/Natuur\\bos.jpg)", R"(C:\Foto's/Natuur)", "bos.jpg"},
      {R"(C:\Inbox\)", "C:", "Inbox"},
      {R"(\\server\share\a.jpg)", R"(\\server\share)", "a.jpg"},
      {"a.jpg", "", "a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_dirname(c.path), c.dir);
    EXPECT_EQ(path_basename(c.path), c.base);
  }
  EXPECT_EQ(path_join(R"(C:\Foto's)", "a.jpg"), R"(C:\Foto's\a.jpg)");
  EXPECT_EQ(path_join("C:/Foto's/", "a.jpg"), "C:/Foto's/a.jpg");
  EXPECT_EQ(path_join(R"(C:\)", "a.jpg"), R"(C:\a.jpg)");
}

}  // namespace
}  // namespace mirelune
