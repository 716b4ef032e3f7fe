// A batch of photos in a child process, killed with SIGKILL at a random moment: afterwards every
// photo exists exactly once, no half-written file carries a final name, the journal lists only
// finished moves and lags behind them by at most one flush, and undo restores what it lists.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/json_file.hpp"
#include "filing/move_batch.hpp"
#include "filing_fixture.hpp"
#include "library/processed_register.hpp"
#include "platform/file_ops.hpp"

extern char** environ;

namespace mirelune {
namespace {

using namespace testing_fs;

constexpr int kPhotos = 200;
constexpr std::size_t kJournalEvery = 100;
const char* const kCategories[] = {"Familie", "Natuur", "Feest"};

std::string photo(int i) {
  return fmt::format("p{:03}.jpg", i);
}
std::string new_name(int i) {
  return fmt::format("n{:03}.jpg", i);
}
std::string content(int i) {
  return fmt::format("foto {} ", i) + std::string(2000, 'x');
}
std::string inbox_path(const std::string& root, int i) {
  return root + "/in/inbox/" + photo(i);
}
std::string dest_path(const std::string& root, int i) {
  return root + "/out/" + kCategories[i % 3] + "/" + new_name(i);
}

// The program's own wiring of the journal and the register.
FilingDeps production_deps(const std::string& root, EventHub& hub, std::shared_ptr<FileOps> ops) {
  FilingDeps deps;
  deps.ops = std::move(ops);
  deps.events = &hub;
  deps.compute_dest_dir = [](const std::string& parent, const std::string& category,
                             const std::string&) { return parent + "/" + category; };
  deps.undo_path = root + "/settings/undo.json";
  deps.save_json = [](const std::string& path, const json& value) {
    (void)save_json_file(path, value);
  };
  const std::string processed = root + "/processed.json";
  deps.load_processed = [processed] { return _load_processed_names(processed); };
  deps.save_processed = [processed](const std::set<std::string>& names) {
    _save_processed_names(processed, names);
  };
  deps.journal_every = kJournalEvery;
  return deps;
}

json batch_items(const std::string& root) {
  json items = json::array();
  for (int i = 0; i < kPhotos; ++i) {
    json it = json::object();
    it["filename"] = photo(i);
    it["src_path"] = inbox_path(root, i);
    it["parent_folder"] = root + "/out";
    it["category"] = kCategories[i % 3];
    it["new_name"] = new_name(i);
    it["tokens_used"] = 10;
    items.push_back(std::move(it));
  }
  return items;
}

// The child: one batch, each move paced so that a random kill lands anywhere in it.
int run_child(const std::string& root) {
  EventHub hub;
  auto ops = std::make_shared<FaultInjectingFileOps>(
      posix_file_ops(), [](FileOp op, const std::string&, const std::string&) {
        if (op == FileOp::rename_noreplace)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      });
  Filing filing(production_deps(root, hub, ops));
  json items = batch_items(root);
  if (::write(1, "r", 1) != 1) return 2;
  filing._do_move(items);
  if (::write(1, "d", 1) != 1) return 2;
  return 0;
}

void set_up_trial(const std::string& root) {
  for (int i = 0; i < kPhotos; ++i) write_file(inbox_path(root, i), content(i));
  // A previous batch whose journal is in force until this batch's first flush.
  write_file(root + "/out/Oud/oud.jpg", "oude foto");
  json previous =
      json::array({{{"original", root + "/in/inbox/oud.jpg"}, {"new", root + "/out/Oud/oud.jpg"}}});
  ASSERT_TRUE(save_json_file(root + "/settings/undo.json", previous));
  _save_processed_names(root + "/processed.json", {"oud.jpg"});
}

// Starts the child, waits for it to begin the batch, kills it after `delay`. True when the
// child had finished by then.
bool run_and_kill(const std::string& root, std::chrono::microseconds delay) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string exe = "/proc/self/exe";
  std::string flag = "--crash-child";
  char* argv[] = {exe.data(), flag.data(), const_cast<char*>(root.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char c = 0;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'r');
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  bool finished = ::read(pipe_fds[0], &c, 1) == 1 && c == 'd';
  ::close(pipe_fds[0]);
  return finished;
}

struct TrialResult {
  int moved = 0;      // photos at their destination
  int journaled = 0;  // of them, listed in the journal
  int both = -1;      // a photo found in both places (only across volumes), or -1
};

// Across volumes a kill between publishing the copy and removing the source leaves the photo in
// hand in both places (whole, unjournalled); within a volume a move is one atomic rename.
TrialResult check_after_crash(const std::string& root, bool across) {
  TrialResult r;
  std::vector<bool> at_dest(kPhotos);
  for (int i = 0; i < kPhotos; ++i) {
    bool in = exists(inbox_path(root, i)), out = exists(dest_path(root, i));
    EXPECT_TRUE(in || out) << photo(i) << " lost";
    if (in && out) {
      EXPECT_TRUE(across && r.both < 0) << photo(i) << " in both places";
      r.both = i;
      EXPECT_EQ(read_file(inbox_path(root, i)), content(i)) << photo(i);
    }
    EXPECT_EQ(read_file(out ? dest_path(root, i) : inbox_path(root, i)), content(i)) << photo(i);
    at_dest[i] = out;
    r.moved += out;
  }
  if (r.both >= 0) {
    EXPECT_EQ(r.both, r.moved - 1) << "only the photo in hand may be in both places";
  }
  // Moves happen in order: the moved photos are the first ones.
  for (int i = 0; i < r.moved; ++i) EXPECT_TRUE(at_dest[i]) << photo(i);
  // Nothing else under a final name: only photos and hidden temporary files.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    bool known = name.starts_with("p") || name.starts_with("n") || name == "oud.jpg" ||
                 name == "undo.json" || name == "processed.json" || name.starts_with(".");
    EXPECT_TRUE(known) << e.path();
  }

  auto journal = read_json_file(root + "/settings/undo.json");
  EXPECT_TRUE(journal.has_value())
      << "journal unreadable: " << (journal ? "" : journal.error().message);
  if (!journal) return r;
  EXPECT_TRUE(journal->is_array());
  const bool previous = journal->size() == 1 && (*journal)[0]["new"] == root + "/out/Oud/oud.jpg";
  if (previous) {
    // Killed before the first flush, which follows the first move.
    EXPECT_LE(r.moved, 1);
  } else {
    r.journaled = static_cast<int>(journal->size());
    for (int i = 0; i < r.journaled; ++i) {
      EXPECT_EQ((*journal)[i]["original"], inbox_path(root, i));
      EXPECT_EQ((*journal)[i]["new"], dest_path(root, i));
    }
    EXPECT_LE(r.journaled, r.moved - (r.both >= 0)) << "the journal lists an unfinished move";
    EXPECT_LE(r.moved - r.journaled, static_cast<int>(kJournalEvery));
  }
  // The register holds no name of a photo that was not moved.
  auto registered = _load_processed_names(root + "/processed.json");
  for (const auto& n : registered) {
    if (n != "oud.jpg") {
      EXPECT_TRUE(at_dest[std::stoi(n.substr(1, 3))]) << n;
    }
  }
  EXPECT_GE(static_cast<int>(registered.size()) - 1,
            previous ? 0 : r.journaled - static_cast<int>(kJournalEvery));

  // Undo restores exactly what the journal lists, and nothing else moves.
  EventHub hub;
  Filing filing(production_deps(root, hub, posix_file_ops()));
  filing.undo();
  for (int i = 0; i < kPhotos; ++i) {
    bool restored = !previous && i < r.journaled;
    if (i == r.both) continue;  // not journalled: left as it was
    bool expect_inbox = !at_dest[i] || restored;
    EXPECT_EQ(exists(inbox_path(root, i)), expect_inbox) << photo(i);
    EXPECT_EQ(exists(dest_path(root, i)), !expect_inbox) << photo(i);
  }
  EXPECT_EQ(exists(root + "/in/inbox/oud.jpg"), previous);
  EXPECT_FALSE(exists(root + "/settings/undo.json"));
  return r;
}

// Runs the trials; `shm` (a folder on another volume), when given, holds the inbox. Kills land
// up to `latest` after the start, a little beyond the batch's own duration.
void run_trials(int trials, const std::string& shm, std::chrono::milliseconds latest) {
  unsigned seed = std::random_device{}();
  if (const char* env = std::getenv("MIRELUNE_CRASH_SEED")) seed = std::strtoul(env, nullptr, 10);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay_us(0, latest.count() * 1000);
  int finished = 0, untouched = 0, lagging = 0, both = 0;
  for (int t = 0; t < trials && !::testing::Test::HasFailure(); ++t) {
    SCOPED_TRACE(fmt::format("trial {} of seed {}", t, seed));
    ScratchDir d;
    if (!shm.empty()) {
      fs::create_directories(shm + "/in");
      fs::create_symlink(shm + "/in", d / "in");
    }
    set_up_trial(d.path());
    if (::testing::Test::HasFailure()) break;
    long delay = delay_us(rng);
    bool done = run_and_kill(d.path(), std::chrono::microseconds(delay));
    TrialResult r = check_after_crash(d.path(), !shm.empty());
    finished += done;
    untouched += r.moved == 0;
    lagging += r.moved > r.journaled;
    both += r.both >= 0;
    if (done) {
      EXPECT_EQ(r.journaled, kPhotos);
    }
    if (!shm.empty()) fs::remove_all(shm + "/in");
  }
  std::printf(
      "crash trials%s: %d (seed %u): %d finished, %d killed before a move, %d with the journal "
      "behind the moves, %d with the photo in hand in both places\n",
      shm.empty() ? "" : " across volumes", trials, seed, finished, untouched, lagging, both);
}

int trial_count(int fallback) {
  const char* env = std::getenv("MIRELUNE_CRASH_TRIALS");
  return env ? std::atoi(env) : fallback;
}

TEST(FilingCrash, KilledBatchesLoseNoPhotoAndUndoMatchesTheJournal) {
  // About 250 ms a batch: a paced rename per photo.
  run_trials(trial_count(30), "", std::chrono::milliseconds(320));
}

TEST(FilingCrash, KilledBatchesAcrossVolumes) {
  ScratchDir disk_dir;
  if (!on_separate_volumes("/dev/shm", disk_dir.path()))
    GTEST_SKIP() << "/dev/shm and " << disk_dir.path()
                 << " are on the same volume (or /dev/shm is missing): no cross-volume crash test";
  ScratchDir shm_dir("/dev/shm");
  // About a second a batch: a flushed copy per photo.
  run_trials(trial_count(10), shm_dir.path(), std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace mirelune

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--crash-child") return mirelune::run_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
