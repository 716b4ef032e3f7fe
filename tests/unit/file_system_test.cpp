// One contract for every FileSystem: the system's own and the in-memory one used by the tests
// must answer the same, or a test on the memory version proves nothing about the real one.
#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/file_error_text.hpp"
#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

// One implementation to test. make is called anew for each test, and name also becomes part of the
// test's name.
struct Subject {
  const char* name;
  std::function<std::shared_ptr<FileSystem>()> make;
};

// Gives each test a file system and a root folder to work under, with put() and get() to write and
// read through the interface under test. The members are initialised in the order they stand here,
// so scratch must stay before root, which takes its path.
class FileSystemContract : public ::testing::TestWithParam<Subject> {
 protected:
  ScratchDir scratch;
  std::shared_ptr<FileSystem> fs = GetParam().make();
  // The name is a const char*, so it is compared as a string; otherwise two pointers would be
  // compared.
  std::string root = GetParam().name == std::string("memory") ? std::string("/r") : scratch.path();
  void SetUp() override {
    // Creates the root only where it does not exist yet, so one fixture serves both a folder on
    // disk and the in-memory tree.
    if (!path_exists(*fs, root)) {
      ASSERT_EQ(fs->make_folder(root), FileError::none);
    }
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // Uses open_new, so a name that is already taken fails the test. A failing ASSERT leaves only
  // this helper; the test that called it goes on.
  void put(const std::string& rel, std::string_view content) {
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(fs->open_new(at(rel), f), FileError::none) << rel;
    ASSERT_EQ(f->append(content), FileError::none);
    ASSERT_EQ(f->close(), FileError::none);
  }
  // An error comes back as text in angle brackets, such as "<niet gevonden>", so a failed read
  // shows its cause in the comparison. Files over 1 MiB (1 << 20 bytes) are refused.
  std::string get(const std::string& rel) {
    auto r = read_whole_file(*fs, at(rel), 1 << 20);
    return r ? *r : "<" + file_error_text(r.error().error) + ">";
  }
};

// Creating never opens an existing file and appending never creates one.
TEST_P(FileSystemContract, FilesAreCreatedExclusivelyAndAppendedTo) {
  put("a", "een");
  std::unique_ptr<WritableFile> f;
  EXPECT_EQ(fs->open_new(at("a"), f), FileError::exists);
  // A doubled separator names the same file, as on every real system.
  EXPECT_EQ(fs->open_new(root + "//a", f), FileError::exists);
  // A missing parent folder is reported as not found and is not created along the way.
  EXPECT_EQ(fs->open_new(at("nergens/a"), f), FileError::not_found);
  ASSERT_EQ(fs->open_append(at("a"), f), FileError::none);
  EXPECT_EQ(f->append(" twee"), FileError::none);
  EXPECT_EQ(f->sync(), FileError::none);
  f.reset();  // closes without a word
  EXPECT_EQ(get("a"), "een twee");
  EXPECT_EQ(fs->open_append(at("b"), f), FileError::not_found);
  EXPECT_EQ(get("b"), "<niet gevonden>");
}

// The no-replace rename must refuse both a file and a folder as target and keep the source; the
// replacing one overwrites the file b with a.
TEST_P(FileSystemContract, RenamesReplaceOnlyWhenAsked) {
  put("a", "A");
  put("b", "B");
  EXPECT_EQ(fs->rename_noreplace(at("a"), at("b")), FileError::exists);
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(fs->rename_noreplace(at("x"), at("y")), FileError::not_found);
  ASSERT_EQ(fs->make_folder(at("d")), FileError::none);
  EXPECT_EQ(fs->rename_noreplace(at("a"), at("d")), FileError::exists);
  EXPECT_EQ(fs->rename_replace(at("a"), at("b")), FileError::none);
  // The content of a now stands under b, and the old "B" is gone.
  EXPECT_EQ(get("b"), "A");
  EXPECT_FALSE(path_exists(*fs, at("a")));
  EXPECT_EQ(fs->rename_noreplace(at("b"), at("c")), FileError::none);
  EXPECT_EQ(get("c"), "A");
}

TEST_P(FileSystemContract, RealPathResolvesDotStepsAndFailsForNothing) {
  ASSERT_EQ(fs->make_folder(at("d")), FileError::none);
  ASSERT_EQ(fs->make_folder(at("d/e")), FileError::none);
  put("d/f", "F");
  std::string real_root, real, again;
  // The root is resolved too, since the scratch path may itself run through a symbolic link; the
  // resolved file would then not lie inside the unresolved root.
  ASSERT_EQ(fs->real_path(root, real_root), FileError::none);
  ASSERT_EQ(fs->real_path(at("d/f"), real), FileError::none);
  EXPECT_TRUE(path_inside(real, real_root)) << real << " in " << real_root;
  EXPECT_EQ(path_basename(real), "f");
  // "d/e/../f" needs the folder d/e to exist, which is why it is made above.
  for (const char* other : {"d/./f", "d/e/../f", "d//f"}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(fs->real_path(at(other), again), FileError::none);
    EXPECT_EQ(again, real);
  }
  EXPECT_EQ(fs->real_path(at("d/nergens"), again), FileError::not_found);
}

// Removal depends on the kind: remove_file refuses a folder, and remove_folder refuses one that
// still holds anything, hidden files included.
TEST_P(FileSystemContract, FoldersListAndRemoveOnlyWhenEmpty) {
  ASSERT_EQ(fs->make_folder(at("d")), FileError::none);
  EXPECT_EQ(fs->make_folder(at("d")), FileError::exists);
  EXPECT_EQ(fs->make_folder(at("x/y")), FileError::not_found);
  put("d/p.jpg", "p");
  put("d/.verborgen", "");
  std::vector<std::string> names;
  ASSERT_EQ(fs->list_folder(at("d"), names), FileError::none);
  // The order of a listing is not part of the contract. The entries "." and ".." must not appear,
  // but hidden files must.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".verborgen", "p.jpg"}));
  EXPECT_EQ(fs->list_folder(at("d/p.jpg"), names), FileError::not_folder);
  EXPECT_EQ(fs->remove_folder(at("d")), FileError::not_empty);
  EXPECT_EQ(fs->remove_file(at("d")), FileError::is_folder);
  EXPECT_EQ(fs->remove_file(at("d/p.jpg")), FileError::none);
  EXPECT_EQ(fs->remove_file(at("d/.verborgen")), FileError::none);
  EXPECT_EQ(fs->remove_folder(at("d")), FileError::none);
  EXPECT_EQ(fs->remove_file(at("d")), FileError::not_found);
}

// A hard link is the same file under a second name and shares its file_id; a copy has its own id
// but keeps the modification time to the nanosecond.
TEST_P(FileSystemContract, StatusLinksAndCopies) {
  put("a", "inhoud");
  FileStatus sa, sb;
  ASSERT_EQ(fs->status(at("a"), true, sa), FileError::none);
  EXPECT_EQ(sa.type, FileType::file);
  EXPECT_EQ(sa.size, 6u);
  ASSERT_EQ(fs->link(at("a"), at("b")), FileError::none);
  ASSERT_EQ(fs->status(at("b"), true, sb), FileError::none);
  EXPECT_EQ(sa.file_id, sb.file_id);
  EXPECT_EQ(fs->link(at("a"), at("b")), FileError::exists);
  ASSERT_EQ(fs->copy_new(at("a"), at("c")), FileError::none);
  EXPECT_EQ(get("c"), "inhoud");
  FileStatus sc;
  ASSERT_EQ(fs->status(at("c"), true, sc), FileError::none);
  EXPECT_NE(sc.file_id, sa.file_id);
  EXPECT_EQ(sc.modified_ns, sa.modified_ns);
  EXPECT_EQ(fs->copy_new(at("a"), at("c")), FileError::exists);
  EXPECT_EQ(fs->copy_new(at("x"), at("y")), FileError::not_found);
  EXPECT_EQ(same_content(*fs, at("a"), at("c")), true);
  // Same length as "inhoud" and different only in the last byte, so comparing sizes or just the
  // start would wrongly call them equal.
  put("d", "inhouD");
  EXPECT_EQ(same_content(*fs, at("a"), at("d")), false);
  // A path that runs through a file is "not a folder", which differs from "not found".
  EXPECT_EQ(fs->status(at("a/b"), true, sa), FileError::not_folder);
  EXPECT_EQ(fs->sync_folder(root), FileError::none);
}

// Runs each contract test once per subject; the last argument puts "system" or "memory" in the
// test name instead of a number.
INSTANTIATE_TEST_SUITE_P(
    Both, FileSystemContract,
    ::testing::Values(Subject{"system", [] { return system_file_system(); }},
                      Subject{"memory", [] { return std::make_shared<MemoryFileSystem>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the two things the memory version can simulate that are hard to cause on a real disk: a
// border between volumes and the loss of data that was not synced.
TEST(MemoryFileSystem, VolumesAndPowerCuts) {
  MemoryFileSystem fs;
  ASSERT_TRUE(make_dirs(fs, "/a/in"));
  ASSERT_TRUE(make_dirs(fs, "/b/out"));
  fs.add_volume("/b");
  std::unique_ptr<WritableFile> f;
  ASSERT_EQ(fs.open_new("/a/in/p.jpg", f), FileError::none);
  f->append("gesynct");
  // Only "gesynct" is synced at this point; the part appended next is not.
  f->sync();
  f->append(" en niet");
  EXPECT_EQ(fs.rename_noreplace("/a/in/p.jpg", "/b/out/p.jpg"), FileError::cross_volume);
  EXPECT_EQ(fs.link("/a/in/p.jpg", "/b/out/p.jpg"), FileError::cross_volume);
  // Rename and link were just refused, so this move has to go through a copy, which includes the
  // unsynced part of the source.
  ASSERT_TRUE(move_file(fs, "/a/in/p.jpg", "/b/out/p.jpg"));
  EXPECT_EQ(*read_whole_file(fs, "/b/out/p.jpg", 100), "gesynct en niet");
  fs.drop_unsynced_data();
  // The copy was synced whole.
  EXPECT_EQ(*read_whole_file(fs, "/b/out/p.jpg", 100), "gesynct en niet");
  ASSERT_EQ(fs.open_new("/a/w", f), FileError::none);
  f->append("weg");
  // Nothing was synced in /a/w, so its content is lost, but the file itself is still there and
  // reads as empty.
  fs.drop_unsynced_data();
  EXPECT_EQ(*read_whole_file(fs, "/a/w", 100), "");
}

// The rule sees the steps in order and can make one fail; the cut-off then works by step number,
// whatever the rule says.
TEST(FaultInjectingFileSystem, RulesAndCutOffs) {
  auto mem = std::make_shared<MemoryFileSystem>();
  std::vector<std::string> seen;
  FaultInjectingFileSystem fs(mem, [&](FileStep step, const std::string& path, const std::string&) {
    // Recorded before the answer is given, so the refused sync is in the list too and counts in
    // steps().
    seen.push_back(std::string(step_name(step)) + " " + path);
    return step == FileStep::sync ? Fault{FileError::disk_full} : Fault{};
  });
  std::unique_ptr<WritableFile> f;
  ASSERT_EQ(fs.open_new("/a", f), FileError::none);
  EXPECT_EQ(f->append("abcd"), FileError::none);
  EXPECT_EQ(f->sync(), FileError::disk_full);
  EXPECT_EQ(seen, (std::vector<std::string>{"open_new /a", "append /a", "sync /a"}));
  EXPECT_EQ(fs.steps(), 3u);
  // From step 4 on nothing reaches the disk; the torn append leaves half its data.
  fs.cut_off_at(4, /*torn=*/true);
  // Steps are numbered from zero here: open_new, append and sync were 0 to 2, so this append is 3
  // and still goes through whole. The next one is 4, where the cut falls.
  EXPECT_EQ(f->append("efgh"), FileError::none);
  EXPECT_EQ(f->append("ijkl"), FileError::io);
  EXPECT_EQ(fs.remove_file("/a"), FileError::io);
  // Read from the memory file system underneath, to see what really arrived: "abcd", "efgh" and
  // the torn half "ij", ten bytes together.
  EXPECT_EQ(*read_whole_file(*mem, "/a", 100), "abcdefghij");
  // A limit of 9 on a ten-byte file gives an error, not the first nine bytes.
  EXPECT_EQ(read_whole_file(*mem, "/a", 9).error().error, FileError::too_large);
}

// The texts are compared in full, because other tests search for parts of them in their error
// messages.
TEST(FileErrorText, EveryKindHasDutchWords) {
  const std::vector<std::pair<FileError, const char*>> table = {
      {FileError::exists, "bestand bestaat al"},
      {FileError::not_found, "niet gevonden"},
      {FileError::no_permission, "geen toestemming"},
      {FileError::disk_full, "schijf vol"},
      {FileError::read_only, "alleen-lezen"},
      {FileError::is_folder, "is een map, geen bestand"},
      {FileError::not_folder, "is geen map"},
      {FileError::not_empty, "map is niet leeg"},
      {FileError::cross_volume, "kan niet naar een andere schijf"},
      {FileError::unsupported, "niet mogelijk op dit bestandssysteem"},
      {FileError::name_too_long, "naam te lang"},
      {FileError::busy, "in gebruik door een ander programma"},
      {FileError::io, "lees- of schrijffout van de schijf"},
      {FileError::too_large, "bestand te groot"},
      {FileError::other, "onbekende fout"},
  };
  for (auto [kind, text] : table) EXPECT_EQ(file_error_text(kind), text);
  // A person needs the folder and the file, not the whole tree; with two paths, the target.
  EXPECT_EQ(describe_failure({FileError::exists, "/home/an/in/a.jpg", "/home/an/Natuur/bos.jpg"}),
            "bestand bestaat al: Natuur/bos.jpg");
  // A file directly under the root has no folder name to show, so its path stays whole; without a
  // path the colon disappears as well.
  EXPECT_EQ(describe_failure({FileError::no_permission, "/a.jpg", ""}), "geen toestemming: /a.jpg");
  EXPECT_EQ(describe_failure({FileError::disk_full, "", ""}), "schijf vol");
  EXPECT_EQ(short_path("Natuur/"), "Natuur");
}

}  // namespace
}  // namespace mirelune
