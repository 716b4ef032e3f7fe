/*
 * Moves real files in scratch folders and checks that a move either succeeds completely or leaves
 * source and target as they were. The table test wraps the system's file system in one that
 * injects errors for chosen steps, which forces move_file() from a plain rename into its
 * fallbacks: link and unlink, or copy, publish and remove. After each case the source, the
 * target's content and the full listing of the target folder are compared. Other tests repeat the
 * essentials without injected errors, across two real volumes and with a real permission error,
 * and cover folder creation, removal and the path helpers.
 */
#include "platform/file_moves.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>

#include "common/file_error_text.hpp"
#include "filing_fixture.hpp"
#include "platform/test_file_systems.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

// Entries of a folder, hidden ones included (a leftover temporary file would show here).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so without sorting the comparisons would depend on the
  // file system.
  std::sort(out.begin(), out.end());
  return out;
}

// The tests' rules answer only an error.
using StepRule = std::function<FileError(FileStep, const std::string&, const std::string&)>;

// One row of the table. Setup and rule may be null: then the default source is used as it is and
// no error is injected.
struct MoveCase {
  const char* name;
  std::function<void(const ScratchDir&)> setup;  // src is in/a.jpg ("foto" unless changed)
  StepRule rule;                                 // paths relative to the scratch folder
  bool ok;
  const char* error_part;                // part of the error text when not ok
  std::vector<std::string> left_in_out;  // entries of out/ afterwards
  std::string target_content;            // content at out/b.jpg afterwards ("" absent)
};

// The source and the target on two volumes: only the copy's own temporary file, which lies in
// the target's folder, can be renamed or linked.
FileError cross_volume(FileStep op, const std::string& from, const std::string&) {
  // copy_new is not refused, so the copy remains possible. The rename of in/a.jpg to out/b.jpg
  // fails, but the rename of a .tmp file onto out/b.jpg goes through, which is how the copy gets
  // its final name.
  bool across = op == FileStep::rename_noreplace || op == FileStep::link;
  return across && !from.ends_with(".tmp") ? FileError::cross_volume : FileError::none;
}

FaultInjectingFileSystem::Rule faults(StepRule rule) {
  // A null rule must stay null: wrapped in the lambda below, the empty function would throw
  // std::bad_function_call at the first step.
  if (!rule) return nullptr;
  // FileError::none makes a Fault without an error, and the step is then carried out for real.
  return [rule](FileStep op, const std::string& a, const std::string& b) {
    return Fault{rule(op, a, b)};
  };
}

// Covers the plain rename, the fallback for a refused no-replace flag and the copy across volumes,
// each also with a taken target and with a source that cannot be removed.
TEST(FileMoves, MoveTable) {
  const std::vector<MoveCase> cases = {
      {"plain move", nullptr, nullptr, true, "", {"b.jpg"}, "foto"},
      {"target exists as a file",
       [](auto& d) { write_file(d / "out/b.jpg", "oud"); },
       nullptr,
       false,
       "bestand bestaat al",
       {"b.jpg"},
       "oud"},
      {"target exists as a folder",
       [](auto& d) { fs::create_directories(d / "out/b.jpg/x"); },
       nullptr,
       false,
       "bestand bestaat al",
       {"b.jpg"},
       ""},
#ifndef _WIN32
      // Windows grants symbolic links to administrators only.
      {"target is a dangling link",
       [](auto& d) { fs::create_symlink(d / "nergens", d / "out/b.jpg"); },
       nullptr,
       false,
       "bestand bestaat al",
       {"b.jpg"},
       ""},
#endif
      {"missing source",
       [](auto& d) { fs::remove(d / "in/a.jpg"); },
       nullptr,
       false,
       "niet gevonden",
       {},
       ""},
      {"source is a folder",
       [](auto& d) {
         // The file has to go first, because a folder cannot be created under a name that a file
         // holds.
         fs::remove(d / "in/a.jpg");
         fs::create_directories(d / "in/a.jpg");
       },
       nullptr,
       false,
       "is een map",
       {},
       ""},
      {"unwritable destination (injected)",
       nullptr,
       [](FileStep op, auto&, auto&) {
         // An injected error works for root too, who ignores permission bits. No permission is a
         // final answer: move_file() must report it and not try a link or a copy instead.
         return op == FileStep::rename_noreplace ? FileError::no_permission : FileError::none;
       },
       false,
       "geen toestemming",
       {},
       ""},
      {"flag refused: link and unlink",
       nullptr,
       [](FileStep op, auto&, auto&) {
         // Only "unsupported" leads to link and unlink on the same volume. The link step is not
         // touched by the rule, so it really runs.
         return op == FileStep::rename_noreplace ? FileError::unsupported : FileError::none;
       },
       true,
       "",
       {"b.jpg"},
       "foto"},
      {"flag refused and target exists",
       [](auto& d) { write_file(d / "out/b.jpg", "oud"); },
       [](FileStep op, auto&, auto&) {
         // The link itself must refuse the taken name; a fallback to a replacing rename would
         // destroy "oud".
         return op == FileStep::rename_noreplace ? FileError::unsupported : FileError::none;
       },
       false,
       "bestand bestaat al",
       {"b.jpg"},
       "oud"},
      {"flag refused and source cannot be removed",
       nullptr,
       [](FileStep op, const std::string& p, auto&) {
         if (op == FileStep::rename_noreplace) return FileError::unsupported;
         // By now the link out/b.jpg exists, so it must be taken back or the photo would be in two
         // places. The rule matches only the source, so removing the link is allowed; ends_with()
         // works wherever the scratch folder lies.
         return op == FileStep::remove_file && p.ends_with("in/a.jpg") ? FileError::no_permission
                                                                       : FileError::none;
       },
       false,
       "geen toestemming",
       {},
       ""},
      {"across volumes", nullptr, cross_volume, true, "", {"b.jpg"}, "foto"},
      {"across volumes, target exists",
       [](auto& d) { write_file(d / "out/b.jpg", "oud"); },
       cross_volume,
       false,
       "bestand bestaat al",
       {"b.jpg"},
       "oud"},
      {"across volumes, source cannot be removed",
       nullptr,
       [](FileStep op, const std::string& p, const std::string& p2) {
         // The volume rule goes first, so the copy is made and published before the removal of the
         // source is refused. The published copy must then disappear again, which the empty
         // listing of out/ checks.
         if (auto e = cross_volume(op, p, p2); e != FileError::none) return e;
         return op == FileStep::remove_file && p.ends_with("in/a.jpg") ? FileError::no_permission
                                                                       : FileError::none;
       },
       false,
       "geen toestemming",
       {},
       ""},
      {"across volumes, disk full",
       nullptr,
       [](FileStep op, const std::string& p, const std::string& p2) {
         if (auto e = cross_volume(op, p, p2); e != FileError::none) return e;
         // The copy fails, so nothing may stay behind in out/, not even a temporary file.
         return op == FileStep::copy_new ? FileError::disk_full : FileError::none;
       },
       false,
       "schijf vol",
       {},
       ""},
      {"across volumes, published by link where the flag is refused",
       nullptr,
       [](FileStep op, const std::string& p, const std::string&) {
         // Two answers for the same step: the source cannot be renamed across volumes, and the
         // copy's temporary file cannot be renamed without the flag. That leaves the link as the
         // way to publish the copy.
         if (op == FileStep::rename_noreplace)
           return p.ends_with(".tmp") ? FileError::unsupported : FileError::cross_volume;
         // After the link the photo has two names in out/. The expected listing holds only b.jpg,
         // so the temporary one must be removed.
         if (op == FileStep::link)
           return p.ends_with(".tmp") ? FileError::none : FileError::cross_volume;
         return FileError::none;
       },
       true,
       "",
       {"b.jpg"},
       "foto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so leftovers of one cannot influence the next.
    ScratchDir d;
    write_file(d / "in/a.jpg", "foto");
    fs::create_directories(d / "out");
    // Runs after the default source and out/ are made, so that it can remove or replace them.
    if (c.setup) c.setup(d);
    // Taken after setup and before the move: where the source is missing or a folder, there is no
    // content to compare later.
    const bool had_source = fs::is_regular_file(d / "in/a.jpg");
    FaultInjectingFileSystem ops(system_file_system(), faults(c.rule));
    auto moved = move_file(ops, d / "in/a.jpg", d / "out/b.jpg");
    // error() may only be read when the move failed, hence the choice in the message.
    EXPECT_EQ(moved.has_value(), c.ok) << (moved ? "" : describe_failure(moved.error()));
    if (!moved) {
      EXPECT_NE(describe_failure(moved.error()).find(c.error_part), std::string::npos)
          << describe_failure(moved.error());
    }
    // A failed move changes nothing; a photo is in exactly one place.
    if (c.ok) {
      EXPECT_FALSE(exists(d / "in/a.jpg"));
    } else if (had_source) {
      EXPECT_EQ(read_file(d / "in/a.jpg"), "foto");
    }
    // Compares the whole folder, so a forgotten temporary file fails the case even when the move
    // itself reports success.
    EXPECT_EQ(entries(d / "out"), c.left_in_out);
    // The empty string skips the check, for targets that are absent, a folder or a dangling link.
    if (!c.target_content.empty()) {
      EXPECT_EQ(read_file(d / "out/b.jpg"), c.target_content);
    }
  }
}

#ifndef _WIN32
// Windows keeps no mode bits; its twin with the read-only attribute and the times is in the
// Windows file-system tests.
TEST(FileMoves, CopyAcrossVolumesKeepsTimesAndMode) {
  ScratchDir d;
  // More than 256 KiB, so a copy that stops after one buffer of up to that size comes out short.
  write_file(d / "in/a.jpg", std::string(300000, 'x'));
  fs::create_directories(d / "out");
  // chmod sets the bits exactly, whatever the umask, and 0640 differs from the common 0644 of a
  // new file.
  ASSERT_EQ(::chmod((d / "in/a.jpg").c_str(), 0640), 0);
  // Access time first, then modification time. Different seconds and odd nanoseconds show both a
  // swap and a loss of precision.
  const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  // Has to come after the write, which sets the modification time itself.
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "in/a.jpg").c_str(), times, 0), 0);
  FaultInjectingFileSystem ops(system_file_system(), faults(cross_volume));
  ASSERT_TRUE(move_file(ops, d / "in/a.jpg", d / "out/b.jpg"));
  struct ::stat st {};
  ASSERT_EQ(::stat((d / "out/b.jpg").c_str(), &st), 0);
  // The mask strips the file type and leaves the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // Read only after the times are checked, since reading can change the access time.
  EXPECT_EQ(read_file(d / "out/b.jpg"), std::string(300000, 'x'));
  EXPECT_EQ(entries(d / "out"), std::vector<std::string>{"b.jpg"});
}

// Between two drive letters on Windows: the Windows file-system tests.
TEST(FileMoves, RealCrossVolumeBetweenTmpfsAndDisk) {
  ScratchDir disk_dir;
  // Needs two real volumes; without them the move would be a plain rename and prove nothing about
  // copying.
  if (!on_separate_volumes("/dev/shm", disk_dir.path()))
    GTEST_SKIP() << "/dev/shm and " << disk_dir.path()
                 << " are on the same volume (or /dev/shm is missing): no cross-volume move here";
  ScratchDir shm_dir("/dev/shm");
  const std::string there = shm_dir / "a.jpg", here = disk_dir / "b.jpg";
  write_file(there, "foto");
  // No injected errors here: the kernel itself refuses the rename between the volumes.
  auto ops = system_file_system();
  ASSERT_TRUE(move_file(*ops, there, here));
  EXPECT_FALSE(exists(there));
  EXPECT_EQ(read_file(here), "foto");
  EXPECT_EQ(entries(disk_dir.path()), std::vector<std::string>{"b.jpg"});
  // And back, onto a name that is taken: refused, both untouched.
  write_file(there, "ander");
  auto refused = move_file(*ops, here, there);
  ASSERT_FALSE(refused);
  EXPECT_NE(describe_failure(refused.error()).find("bestand bestaat al"), std::string::npos);
  EXPECT_EQ(read_file(there), "ander");
  EXPECT_EQ(read_file(here), "foto");
  EXPECT_EQ(entries(shm_dir.path()), std::vector<std::string>{"a.jpg"});
}

TEST(FileMoves, RealUnwritableDestination) {
  // Root could write into the folder anyway, and the move would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which ignores permission bits";
  ScratchDir d;
  write_file(d / "in/a.jpg", "foto");
  fs::create_directories(d / "out");
  // Without write permission on the folder no name can be added to it. The mode is restored before
  // the assertions, because a failing ASSERT leaves the test at once and would keep the folder
  // locked.
  ASSERT_EQ(::chmod((d / "out").c_str(), 0555), 0);
  auto ops = system_file_system();
  auto moved = move_file(*ops, d / "in/a.jpg", d / "out/b.jpg");
  ::chmod((d / "out").c_str(), 0755);
  ASSERT_FALSE(moved);
  EXPECT_NE(describe_failure(moved.error()).find("geen toestemming"), std::string::npos);
  EXPECT_EQ(read_file(d / "in/a.jpg"), "foto");
}
#endif

TEST(FileMoves, MakeDirsCreatesParentsAndRefusesFiles) {
  ScratchDir d;
  auto ops = system_file_system();
  ASSERT_TRUE(make_dirs(*ops, d / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
  EXPECT_TRUE(make_dirs(*ops, d / "a/b/c/"));  // existing is fine
  write_file(d / "f", "x");
  // A file in the place of a parent folder is an error of its own, unlike a folder that already
  // exists.
  auto refused = make_dirs(*ops, d / "f/g");
  ASSERT_FALSE(refused);
  EXPECT_NE(describe_failure(refused.error()).find("is geen map"), std::string::npos);
  // Only the creation of folders is refused, so looking up what exists still works and the error
  // must come from the creating step.
  FaultInjectingFileSystem denied(system_file_system(), [](FileStep op, auto&, auto&) {
    return Fault{op == FileStep::make_folder ? FileError::no_permission : FileError::none};
  });
  auto failed = make_dirs(denied, d / "x/y");
  ASSERT_FALSE(failed);
  EXPECT_NE(describe_failure(failed.error()).find("geen toestemming"), std::string::npos);
}

TEST(FileMoves, ExistsAndRemove) {
  ScratchDir d;
  auto ops = system_file_system();
#ifdef _WIN32
  // An ordinary file takes the place of the dangling link, so the checks below run on Windows as
  // well.
  write_file(d / "link", "");
#else
  fs::create_symlink(d / "nergens", d / "link");
#endif
  EXPECT_TRUE(path_exists(*ops, d / "link"));  // a dangling link is something
  EXPECT_FALSE(path_exists(*ops, d / "nergens"));
  ASSERT_TRUE(remove_file(*ops, d / "link"));
  EXPECT_FALSE(path_exists(*ops, d / "link"));
  // Removing what is not there is an error, not a silent success, and it carries the path exactly
  // as it was passed in.
  auto again = remove_file(*ops, d / "link");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, FileError::not_found);
  EXPECT_EQ(again.error().path, d / "link");
}

// A trailing separator does not count as an empty last part: "/a/b/" gives "/a" and "b". A bare
// name has an empty folder, and the root is its own folder with an empty name.
TEST(FileMoves, PathHelpers) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/a/b.jpg", "/a", "b.jpg"}, {"/a/b/", "/a", "b"}, {"b.jpg", "", "b.jpg"},
      {"/b.jpg", "/", "b.jpg"},    {"/", "/", ""},       {"a//b", "a", "b"},
  };
  for (const auto& [path, dir, base] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_dirname(path), dir);
    EXPECT_EQ(path_basename(path), base);
  }
  // An existing separator at the end is not doubled.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
#ifndef _WIN32
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
#endif
}

}  // namespace
}  // namespace mirelune
