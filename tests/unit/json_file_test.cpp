/*
 * Exercises reading, formatting and saving of JSON files against a real disk in a temporary folder
 * that each file test makes for itself. The reading tests write raw bytes first and then compare
 * the load functions: read_json_file names the kind of fault, load_json_file gives no value, and
 * the object and array loaders fall back to an empty container. The saving tests go the other way,
 * comparing the stored bytes with the layout that format_json produces. Saves that must fail are
 * followed by a look at what is left on disk, because the earlier content has to survive them.
 */
#include "common/json_file.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>

#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::native_newlines;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(JsonFile, TolerantLoadGivesNothingForEveryFault) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // In two_values each value is valid by itself; the fault is the text that follows the first one.
  // The names also serve as file names, so they have to stay distinct and usable in a path.
  const Case cases[] = {
      {"truncated", R"({"a": [1, 2)"},
      {"not_json", "hallo"},
      {"empty", ""},
      {"bom", "\xEF\xBB\xBF{}"},
      {"not_utf8", "[\"caf\xE9\"]"},
      {"overlong_utf8", "[\"\xC0\xAF\"]"},
      {"surrogate_utf8", "[\"\xED\xA0\x80\"]"},
      {"two_values", "{} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    write_file(path, c.content);
    EXPECT_FALSE(load_json_file(mirelune::testing::disk(), path).has_value());
    // The typed loaders turn the same fault into an empty container, so a caller of these two
    // cannot tell a damaged file from one that holds {} or [].
    EXPECT_EQ(load_json_object(mirelune::testing::disk(), path), json::object());
    EXPECT_EQ(load_json_array(mirelune::testing::disk(), path), json::array());
  }
  // Missing file, a folder in its place, a file we may not read.
  EXPECT_EQ(read_json_file(mirelune::testing::disk(), dir / "missing").error().kind,
            JsonReadError::Kind::missing);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(load_json_file(mirelune::testing::disk(), dir / "folder").has_value());
#ifndef _WIN32
  write_file(dir / "secret", "{}");
  ::chmod((dir / "secret").c_str(), 0);
  // Root can read a file whatever its mode says, so the check only means something for an ordinary
  // user.
  if (::geteuid() != 0) {
    EXPECT_FALSE(load_json_file(mirelune::testing::disk(), dir / "secret").has_value());
  }
#endif
}

TEST(JsonFile, WrongTopLevelTypeGivesTheEmptyValueAsked) {
  TempDir dir;
  write_file(dir / "array", R"(["a"])");
  write_file(dir / "object", R"({"a": 1})");
  write_file(dir / "text", R"("a")");
  EXPECT_EQ(load_json_object(mirelune::testing::disk(), dir / "array"), json::object());
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), dir / "object"), json::array());
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), dir / "text"), json::array());
  EXPECT_EQ(load_json_object(mirelune::testing::disk(), dir / "object").dump(), R"({"a":1})");
}

TEST(JsonFile, HugeFileIsNotRead) {
  TempDir dir;
  std::string path = dir / "huge.json";
  {
    // The content is valid JSON, so only its size can get it refused: 50 * 1024 * 1024 letters
    // plus two brackets and two quotes make 52,428,804 bytes. The inner block frees this text
    // before the load starts.
    std::string big = "[\"" + std::string(50u * 1024 * 1024, 'x') + "\"]";
    write_file(path, big);
  }
  auto r = read_json_file(mirelune::testing::disk(), path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JsonReadError::Kind::too_large);
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), path), json::array());
}

TEST(JsonFile, DeepNestingIsRefusedCheaply) {
  TempDir dir;
  // Just under the size limit, nothing but opening brackets: the parser alone would build
  // millions of arrays before it saw the text end.
  write_file(dir / "deep.json", std::string(30u * 1024 * 1024, '['));
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), dir / "deep.json"), json::array());
  // Brackets inside texts do not count; reasonable nesting loads.
  std::string ok = std::string(100, '[') + "\"[[[[\\\"{{\"" + std::string(100, ']');
  // The text between the brackets holds an escaped quote followed by two braces. A depth count
  // that took that quote for the end of the text would count the braces and lose track of where
  // texts begin.
  write_file(dir / "ok.json", ok);
  EXPECT_TRUE(load_json_file(mirelune::testing::disk(), dir / "ok.json").has_value());
  // A thousand brackets within one text add no depth, so the file loads as an array with a single
  // element.
  write_file(dir / "strings.json", "[\"" + std::string(1000, '[') + "\"]");
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), dir / "strings.json").size(), 1u);
}

TEST(JsonFile, FormatMatchesTheFileForm) {
  struct Case {
    json value;
    std::string text;
  };
  // Keys keep the order in which they were added (z, a, p) and are not sorted. Empty containers
  // stay on one line, while a filled one puts each element on its own line, two spaces deeper.
  const Case cases[] = {
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json::array({"b", "a"}), "[\n  \"b\",\n  \"a\"\n]"},
      {json::parse(R"({"z": 1, "a": {"l": [], "o": {}}, "p": "C:\\Foto's\\Été"})"),
       "{\n  \"z\": 1,\n  \"a\": {\n    \"l\": [],\n    \"o\": {}\n  },\n  \"p\": "
       "\"C:\\\\Foto's\\\\Été\"\n}"},
      {json::array({"tab\tnl\n\"q\"\x01"}), "[\n  \"tab\\tnl\\n\\\"q\\\"\\u0001\"\n]"},
      {json::array({json::array({1}), nullptr, true, 1.5}),
       "[\n  [\n    1\n  ],\n  null,\n  true,\n  1.5\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_json(c.value), c.text);
  }
  // The second argument replaces only the line breaks of the layout. The break inside "a\nb" is
  // part of the value and stays an escape.
  EXPECT_EQ(format_json(json::array({"a\nb", "c"}), "\r\n"), "[\r\n  \"a\\nb\",\r\n  \"c\"\r\n]");
  // Invalid UTF-8 inside a text is written as U+FFFD rather than failing the save.
  EXPECT_EQ(format_json(json::array({std::string("a\xFF")})), "[\n  \"a\xEF\xBF\xBD\"\n]");
}

TEST(JsonFile, SaveCreatesFoldersAndRoundTrips) {
  TempDir dir;
  std::string path = dir / "a/b/c/file.json";
  json value = json::parse(R"({"naam": "Zoë", "lijst": []})");
  ASSERT_TRUE(save_json_file(mirelune::testing::disk(), path, value));
  // A saved file uses the line ends of the platform, so the expected text goes through
  // native_newlines. The "[]" further down has no line break and needs no such step.
  EXPECT_EQ(read_file(path), native_newlines("{\n  \"naam\": \"Zoë\",\n  \"lijst\": []\n}"));
  EXPECT_EQ(load_json_file(mirelune::testing::disk(), path), value);
  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(save_json_file(mirelune::testing::disk(), path, json::array()));
  EXPECT_EQ(read_file(path), "[]");
  std::size_t entries = 0;
  // The listing does not descend into folders, and it counts whatever lies next to file.json. A
  // leftover temporary file would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir / "a/b/c")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(JsonFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  // The target is a folder: nothing can replace it, and no temporary file stays.
  std::filesystem::create_directories(dir / "target.json/inner");
  EXPECT_FALSE(save_json_file(mirelune::testing::disk(), dir / "target.json", json::array()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target.json/inner"));
  // The folder cannot be created because a file stands where it belongs.
  write_file(dir / "blocker", "x");
  EXPECT_FALSE(save_json_file(mirelune::testing::disk(), dir / "blocker/f.json", json::array()));
  EXPECT_EQ(read_file(dir / "blocker"), "x");
#ifndef _WIN32
  // A folder we may not write to keeps the old file whole.
  if (::geteuid() != 0) {
    std::string path = dir / "ro/f.json";
    ASSERT_TRUE(save_json_file(mirelune::testing::disk(), path, json::array({"oud"})));
    ::chmod((dir / "ro").c_str(), 0555);
    // The mode of f.json itself is untouched; only the right to add or replace entries in its
    // folder is gone. That alone has to make the save fail, with the old content still readable.
    EXPECT_FALSE(save_json_file(mirelune::testing::disk(), path, json::array({"nieuw"})));
    EXPECT_EQ(load_json_array(mirelune::testing::disk(), path), json::array({"oud"}));
  }
#endif
}

#ifndef _WIN32
TEST(JsonFile, FullDiskLeavesThePreviousFile) {
  // A file-size limit makes writes fail the way a full disk does, in a child process.
  TempDir dir;
  std::string path = dir / "f.json";
  ASSERT_TRUE(save_json_file(mirelune::testing::disk(), path, json::array({"oud"})));
  // The size limit holds for the whole process and would hit later tests too, so only a child
  // takes it on. SIGXFSZ is ignored there because its default action kills the process instead of
  // letting the write return an error.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct ::rlimit lim {
      4, 4
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The text is over 1000 bytes against a limit of 4, so the write cannot complete. The exit
    // code is turned around: 0 means that the save reported failure, 1 that it claimed success.
    bool ok =
        save_json_file(mirelune::testing::disk(), path, json::array({std::string(1000, 'n')}));
    ::_exit(ok ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have reported failure";
  EXPECT_EQ(load_json_array(mirelune::testing::disk(), path), json::array({"oud"}));
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}
#endif

}  // namespace
}  // namespace mirelune
