// What only Windows brings to the file seam: UTF-16 names, the read-only and hidden attributes,
// files held open by another program, a move between two drive letters, paths past 260
// characters, and names Windows reads as something else.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/file_error_text.hpp"
#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "platform/win_path.hpp"
#include "platform/win_text.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

// The second drive that scripts/test-windows maps, or nothing.
const char* other_volume() {
  const char* other = std::getenv("MIRELUNE_TEST_OTHER_VOLUME");
  return other && *other ? other : nullptr;
}
constexpr const char* kNoOtherVolume = "no second volume (scripts/test-windows sets one up)";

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
  const char* other = other_volume();
  if (!other) GTEST_SKIP() << kNoOtherVolume;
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

TEST_F(WindowsFileSystemTest, ReadOnlyAndHiddenPhotosMoveToAnotherDriveAndBack) {
  // Windows refuses to delete a read-only file; the seam deletes it as POSIX does, or a photo
  // copied to another drive would stay in both places.
  put(at("los.jpg"), "los");
  ASSERT_TRUE(SetFileAttributesW(to_wide(at("los.jpg")).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(fs->remove_file(at("los.jpg")), FileError::none);
  EXPECT_FALSE(path_exists(*fs, at("los.jpg")));

  const char* other = other_volume();
  if (!other) GTEST_SKIP() << kNoOtherVolume;
  ScratchDir other_dir(other);
  const std::string to = other_dir.path() + "\\a.jpg";
  constexpr DWORD kBoth = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  for (DWORD attributes : {DWORD(FILE_ATTRIBUTE_READONLY), DWORD(FILE_ATTRIBUTE_HIDDEN), kBoth}) {
    SCOPED_TRACE(attributes);
    put(at("a.jpg"), "foto");
    ASSERT_TRUE(SetFileAttributesW(to_wide(at("a.jpg")).c_str(), attributes));
    ASSERT_TRUE(move_file(*fs, at("a.jpg"), to));
    EXPECT_FALSE(path_exists(*fs, at("a.jpg")));
    EXPECT_EQ(get(to), "foto");
    EXPECT_EQ(GetFileAttributesW(to_wide(to).c_str()) & kBoth, attributes);
    std::vector<std::string> names;
    ASSERT_EQ(fs->list_folder(other_dir.path(), names), FileError::none);
    EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
    // And back again, as undo does.
    ASSERT_TRUE(move_file(*fs, to, at("a.jpg")));
    EXPECT_FALSE(path_exists(*fs, to));
    EXPECT_EQ(GetFileAttributesW(to_wide(at("a.jpg")).c_str()) & kBoth, attributes);
    ASSERT_EQ(fs->remove_file(at("a.jpg")), FileError::none);
  }
}

FILETIME creation_time(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data);
  return data.ftCreationTime;
}

bool same_time(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(WindowsFileSystemTest, ACopyKeepsTheCreationTime) {
  put(at("a.jpg"), "foto");
  // 3 February 2001, 04:05:06 UTC: far from the moment the copy is made.
  SYSTEMTIME then{2001, 2, 0, 3, 4, 5, 6, 0};
  FILETIME created{};
  ASSERT_TRUE(SystemTimeToFileTime(&then, &created));
  HANDLE h = CreateFileW(to_wide(at("a.jpg")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
  CloseHandle(h);
  // Wine on Linux, for one, answers with a creation time of its own whatever is set.
  if (!same_time(creation_time(at("a.jpg")), created))
    GTEST_SKIP() << "this file system does not keep a creation time that is set";
  ASSERT_EQ(fs->copy_new(at("a.jpg"), at("b.jpg")), FileError::none);
  EXPECT_TRUE(same_time(creation_time(at("b.jpg")), created));
}

TEST_F(WindowsFileSystemTest, PathsLongerThan260CharactersWork) {
  // Six folders of 60 characters: the photo's path passes 400.
  std::string dir = scratch.path();
  std::vector<std::string> folders;
  for (int i = 0; i < 6; ++i) {
    dir += "\\" + std::string(58, static_cast<char>('a' + i)) + "_" + std::to_string(i);
    folders.push_back(dir);
  }
  ASSERT_GT(dir.size(), 400u);
  ASSERT_TRUE(make_dirs(*fs, dir));
  const std::string photo = dir + "\\Zo\xC3\xAB.jpg";
  put(photo, "foto");
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(dir, names), FileError::none);
  EXPECT_EQ(names, std::vector<std::string>{"Zo\xC3\xAB.jpg"});
  ASSERT_TRUE(move_file(*fs, photo, dir + "\\b.jpg"));
  EXPECT_EQ(get(dir + "\\b.jpg"), "foto");
  ASSERT_TRUE(replace_file(*fs, dir + "\\b.jpg", "nieuw"));
  EXPECT_EQ(get(dir + "\\b.jpg"), "nieuw");
  if (const char* other = other_volume()) {
    ScratchDir other_dir(other);
    ASSERT_TRUE(move_file(*fs, dir + "\\b.jpg", other_dir.path() + "\\b.jpg"));
    ASSERT_TRUE(move_file(*fs, other_dir.path() + "\\b.jpg", dir + "\\b.jpg"));
  }
  // The folders go again through the seam: the standard library stops at 260.
  EXPECT_EQ(fs->remove_file(dir + "\\b.jpg"), FileError::none);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    EXPECT_EQ(fs->remove_folder(*it), FileError::none) << it->size();
}

TEST_F(WindowsFileSystemTest, NamesWindowsWouldReadAsSomethingElseAreRefused) {
  struct Case {
    const char* step;
    FileError error;
  };
  const Case cases[] = {
      {"Wat?", FileError::invalid_name},      {"Enz.", FileError::invalid_name},
      {"Zee ", FileError::invalid_name},      {"a.jpg:stroom", FileError::invalid_name},
      {"a\tb", FileError::invalid_name},      {"CON", FileError::reserved_name},
      {"Aux", FileError::reserved_name},      {"nul.jpg", FileError::reserved_name},
      {"COM1.txt", FileError::reserved_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string path = at(c.step);
    std::unique_ptr<WritableFile> f;
    EXPECT_EQ(fs->open_new(path, f), c.error);
    EXPECT_EQ(fs->make_folder(path), c.error);
    auto made = make_dirs(*fs, path + "\\x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().error, c.error);
  }
  // Nothing was made under another name ("Enz" for "Enz.") or on a device.
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(scratch.path(), names), FileError::none);
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_EQ(file_error_text(FileError::invalid_name), "deze naam kan niet op deze schijf");
  EXPECT_EQ(file_error_text(FileError::reserved_name),
            "deze naam is op Windows gereserveerd voor een apparaat");
}

TEST_F(WindowsFileSystemTest, AnUnpairedSurrogateIsRefusedNotChanged) {
  // UTF-8 cannot hold it: a path in UTF-8's form of one is refused, and nothing is made.
  std::unique_ptr<WritableFile> f;
  EXPECT_EQ(fs->open_new(at("a\xED\xA0\x80.jpg"), f), FileError::invalid_name);
  EXPECT_EQ(fs->make_folder(at("\xED\xB0\x80")), FileError::invalid_name);
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(scratch.path(), names), FileError::none);
  EXPECT_TRUE(names.empty());

  // A name from the system keeps it, in a form that is not UTF-8, rather than becoming U+FFFD
  // and so the name of another file.
  EXPECT_EQ(from_wide_exact(L"a\xD800.jpg"), "a\xED\xA0\x80.jpg");
  EXPECT_EQ(from_wide_exact(L"\xDC00\xD83D\xDCF7"), "\xED\xB0\x80\xF0\x9F\x93\xB7");
  EXPECT_EQ(from_wide_exact(L"Zo\x00EB"), "Zo\xC3\xAB");
}

TEST_F(WindowsFileSystemTest, AFileNamedWithAnUnpairedSurrogateIsListedButNotUsed) {
  // Another program gave it the name. Its listed name is not UTF-8, so it cannot pass for
  // another file, and using it is refused; the file stays as it is.
  const std::wstring odd = to_wide(scratch.path()) + L"\\a\xD800.jpg";
  HANDLE h = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // Wine keeps names in UTF-8 on a Linux disk and refuses such a name.
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system cannot hold such a name";
  CloseHandle(h);
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(scratch.path(), names), FileError::none);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "a\xED\xA0\x80.jpg");
  FileStatus st;
  EXPECT_EQ(fs->status(at(names[0]), true, st), FileError::invalid_name);
  EXPECT_FALSE(move_file(*fs, at(names[0]), at("b.jpg")));
  EXPECT_NE(GetFileAttributesW(odd.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(DeleteFileW(odd.c_str()));
}

TEST(WindowsCallPaths, EveryCallGetsAnAbsolutePathPastTheLengthLimit) {
  struct Case {
    const char* path;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {R"(C:\Foto's\a.jpg)", LR"(\\?\C:\Foto's\a.jpg)"},
      {"C:/Foto's/./x/../Zo\xC3\xAB.jpg",
       LR"(\\?\C:\Foto's\Zo)"
       L"\x00EB.jpg"},
      {R"(D:\)", LR"(\\?\D:\)"},
      {R"(\\server\share\a.jpg)", LR"(\\?\UNC\server\share\a.jpg)"},
      {R"(\\?\C:\al zo.)", LR"(\\?\C:\al zo.)"},  // already in this form: taken as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::wstring w;
    ASSERT_EQ(win_path(c.path, w), FileError::none);
    EXPECT_EQ(w, c.wide);
  }
  // A relative path is made absolute, since the prefix takes only those.
  std::wstring w;
  ASSERT_EQ(win_path(R"(map\a.jpg)", w), FileError::none);
  EXPECT_TRUE(w.starts_with(LR"(\\?\)") && w.ends_with(LR"(\map\a.jpg)") && w[5] == L':')
      << from_wide(w);
  EXPECT_EQ(win_path(R"(C:\Wat?\a.jpg)", w), FileError::invalid_name);
  EXPECT_EQ(win_path(R"(C:\fotos\NUL)", w), FileError::reserved_name);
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
      {R"(C:\Inbox\)", R"(C:\)", "Inbox"},  // the drive's root, not its current folder
      {R"(\\server\share\a.jpg)", R"(\\server\share)", "a.jpg"},
      {"a.jpg", "", "a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_dirname(c.path), c.dir);
    EXPECT_EQ(path_basename(c.path), c.base);
  }
  EXPECT_EQ(join_path(R"(C:\Foto's)", "a.jpg"), R"(C:\Foto's\a.jpg)");
  EXPECT_EQ(join_path("C:/Foto's/", "a.jpg"), "C:/Foto's/a.jpg");
  EXPECT_EQ(join_path(R"(C:\)", "a.jpg"), R"(C:\a.jpg)");
}

}  // namespace
}  // namespace mirelune
