// A batch of photos in a child process, killed with SIGKILL at a random moment, then a fresh
// start's recovery: afterwards every photo exists exactly once with its own content, no
// temporary file of ours is left, the journal lists every photo that left its inbox (or, when
// none did, still the batch before), and undo brings every one of them back.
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
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"
#include "test_environment.hpp"

extern char** environ;

namespace mirelune {
namespace {

using namespace testing_fs;

constexpr int kPhotos = 200;
const char* const kCategories[] = {"Familie", "Natuur", "Feest"};

std::string photo(int i) {
  return fmt::format("p{:03}.jpg", i);
}
std::string new_name(int i) {
  return fmt::format("n{:03}.jpg", i);
}
std::string content(int i) {
  return fmt::format("foto {} ", i) + std::string(20000, 'x');
}
std::string inbox_path(const std::string& root, int i) {
  return root + "/in/inbox/" + photo(i);
}
std::string dest_path(const std::string& root, int i) {
  return root + "/out/" + kCategories[i % 3] + "/" + new_name(i);
}

// The program's own wiring of the journal and the register.
FilingDeps production_deps(const std::string& root, EventHub& hub, std::shared_ptr<FileSystem> fs) {
  FilingDeps deps;
  deps.fs = std::move(fs);
  deps.events = &hub;
  deps.compute_dest_dir = [](const std::string& parent, const std::string& category,
                             const std::string&) { return parent + "/" + category; };
  deps.undo_path = root + "/settings/undo.json";
  const std::string processed = root + "/processed.json";
  deps.load_processed = [processed] {
    return _load_processed_names(mirelune::testing::disk(), processed);
  };
  deps.register_files = [processed] { return std::vector<std::string>{processed}; };
  deps.save_processed = [processed](const std::set<std::string>& names) {
    _save_processed_names(mirelune::testing::disk(), processed, names);
  };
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

// Each move paced so that a random kill lands anywhere in the work.
std::shared_ptr<FileSystem> paced_file_system() {
  return std::make_shared<FaultInjectingFileSystem>(
      system_file_system(), [](FileStep op, const std::string&, const std::string&) {
        if (op == FileStep::rename_noreplace)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Fault{};
      });
}

// The child: one batch, each move paced so that a random kill lands anywhere in it.
int run_child(const std::string& root) {
  EventHub hub;
  auto ops = paced_file_system();
  Filing filing(production_deps(root, hub, ops));
  json items = batch_items(root);
  if (::write(1, "r", 1) != 1) return 2;
  filing._do_move(items);
  if (::write(1, "d", 1) != 1) return 2;
  return 0;
}

void set_up_trial(const std::string& root) {
  for (int i = 0; i < kPhotos; ++i) write_file(inbox_path(root, i), content(i));
  // A previous batch, whose journal stays in force unless this batch moves something.
  write_file(root + "/out/Oud/oud.jpg", "oude foto");
  json previous =
      json::array({{{"original", root + "/in/inbox/oud.jpg"}, {"new", root + "/out/Oud/oud.jpg"}}});
  ASSERT_TRUE(save_json_file(mirelune::testing::disk(), root + "/settings/undo.json", previous));
  _save_processed_names(mirelune::testing::disk(), root + "/processed.json", {"oud.jpg"});
}

// Starts the child, waits for it to begin the batch, kills it after `delay`. True when the
// child had finished by then.
bool run_and_kill(const std::string& root, std::chrono::microseconds delay,
                  std::string flag = "--crash-child") {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string exe = "/proc/self/exe";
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
  int moved = 0;           // photos at their destination after recovery
  bool previous = false;   // the batch before is still the one to undo
  bool recovered = false;  // recovery found an interrupted batch
};

// Every regular file under root whose name marks it as a temporary file of ours.
std::vector<std::string> temp_files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name.find(".mirelune-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TrialResult check_after_restart(const std::string& root) {
  TrialResult r;
  EventHub hub;
  Filing filing(production_deps(root, hub, system_file_system()));
  EXPECT_TRUE(filing.recover());
  for (const auto& e : hub.poll())
    if (e["event"] == "log") {
      r.recovered = true;
      EXPECT_EQ(e["data"]["kind"], "info") << e.dump();
    }
  EXPECT_FALSE(exists(filing.journal_path()));
  EXPECT_EQ(temp_files(root), std::vector<std::string>{});

  std::vector<bool> at_dest(kPhotos);
  for (int i = 0; i < kPhotos; ++i) {
    bool in = exists(inbox_path(root, i)), out = exists(dest_path(root, i));
    EXPECT_TRUE(in || out) << photo(i) << " lost";
    EXPECT_FALSE(in && out) << photo(i) << " in two places";
    EXPECT_EQ(read_file(out ? dest_path(root, i) : inbox_path(root, i)), content(i)) << photo(i);
    at_dest[i] = out;
    r.moved += out;
  }
  // Moves happen in order: the moved photos are the first ones.
  for (int i = 0; i < r.moved; ++i) EXPECT_TRUE(at_dest[i]) << photo(i);

  auto journal = read_json_file(mirelune::testing::disk(), root + "/settings/undo.json");
  EXPECT_TRUE(journal.has_value())
      << "journal unreadable: " << (journal ? "" : journal.error().message);
  if (!journal) return r;
  r.previous = journal->size() == 1 && (*journal)[0]["new"] == root + "/out/Oud/oud.jpg";
  if (r.moved == 0) {
    EXPECT_TRUE(r.previous) << "a batch that moved nothing replaced the journal";
  } else {
    // Every photo that left the inbox can be put back.
    EXPECT_EQ(static_cast<int>(journal->size()), r.moved);
    for (int i = 0; i < std::min<int>(r.moved, static_cast<int>(journal->size())); ++i) {
      EXPECT_EQ((*journal)[i]["original"], inbox_path(root, i));
      EXPECT_EQ((*journal)[i]["new"], dest_path(root, i));
    }
  }
  auto registered = _load_processed_names(mirelune::testing::disk(), root + "/processed.json");
  EXPECT_EQ(static_cast<int>(registered.size()), 1 + r.moved);
  for (int i = 0; i < r.moved; ++i) EXPECT_TRUE(registered.contains(photo(i))) << photo(i);

  // Undo brings every moved photo back, whole, and clears the folders the batch made.
  filing.undo();
  std::string undo_log;
  for (const auto& e : hub.poll())
    if (e["event"] == "log" && e["data"]["kind"] != "accent") undo_log += e.dump() + "\n";
  SCOPED_TRACE("undo said:\n" + undo_log);
  for (int i = 0; i < kPhotos; ++i) {
    EXPECT_TRUE(exists(inbox_path(root, i))) << photo(i);
    EXPECT_FALSE(exists(dest_path(root, i))) << photo(i);
    EXPECT_EQ(read_file(inbox_path(root, i)), content(i)) << photo(i);
  }
  if (!r.previous) {
    for (const char* c : kCategories) EXPECT_FALSE(exists(root + "/out/" + c)) << c;
  }
  EXPECT_EQ(exists(root + "/in/inbox/oud.jpg"), r.previous);
  EXPECT_FALSE(exists(root + "/settings/undo.json"));
  EXPECT_EQ(temp_files(root), std::vector<std::string>{});
  return r;
}

// Runs the trials; `shm` (a folder on another volume), when given, holds the inbox. Kills land
// up to `latest` after the start, a little beyond the batch's own duration.
void run_trials(int trials, const std::string& shm, std::chrono::milliseconds latest) {
  unsigned seed = std::random_device{}();
  if (const char* env = std::getenv("MIRELUNE_CRASH_SEED")) seed = std::strtoul(env, nullptr, 10);
  std::mt19937 rng(seed);
  if (const char* env = std::getenv("MIRELUNE_CRASH_LATEST_MS"))
    latest = std::chrono::milliseconds(std::atoi(env));
  std::uniform_int_distribution<long> delay_us(0, latest.count() * 1000);
  int finished = 0, untouched = 0, recovered = 0;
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
    TrialResult r = check_after_restart(d.path());
    finished += done;
    untouched += r.moved == 0;
    recovered += r.recovered;
    if (done) {
      EXPECT_EQ(r.moved, kPhotos);
      EXPECT_FALSE(r.recovered);
    }
    if (!shm.empty()) fs::remove_all(shm + "/in");
  }
  std::printf(
      "crash trials%s: %d (seed %u): %d finished, %d killed before a move, %d settled by "
      "recovery; after recovery 0 lost, 0 in two places, 0 temporary files, every moved photo "
      "undone%s\n",
      shm.empty() ? "" : " across volumes", trials, seed, finished, untouched, recovered,
      ::testing::Test::HasFailure() ? " -- NOT MET, see the failures above" : "");
}

int trial_count(int fallback) {
  const char* env = std::getenv("MIRELUNE_CRASH_TRIALS");
  return env ? std::atoi(env) : fallback;
}

TEST(FilingCrash, KilledBatchesLoseNoPhotoAndUndoMatchesTheJournal) {
  // About 270 ms a batch: a paced rename per photo.
  run_trials(trial_count(20), "", std::chrono::milliseconds(330));
}

TEST(FilingCrash, KilledBatchesAcrossVolumes) {
  ScratchDir disk_dir;
  if (!on_separate_volumes("/dev/shm", disk_dir.path()))
    GTEST_SKIP() << "/dev/shm and " << disk_dir.path()
                 << " are on the same volume (or /dev/shm is missing): no cross-volume crash test";
  ScratchDir shm_dir("/dev/shm");
  // About 1.8 s a batch: a flushed copy per photo.
  run_trials(trial_count(10), shm_dir.path(), std::chrono::milliseconds(2100));
}

// The child of the history trials: puts back the older batch of the history, paced like a batch.
int run_undo_child(const std::string& root) {
  EventHub hub;
  auto ops = paced_file_system();
  Filing filing(production_deps(root, hub, ops));
  if (!filing.recover()) return 2;
  json list = filing.history().answer();
  if (list.size() != 2) return 2;
  if (::write(1, "r", 1) != 1) return 2;
  filing.undo_moves(list[1]["id"], {});
  if (::write(1, "d", 1) != 1) return 2;
  return 0;
}

// A put-back of an older batch killed at a random moment: after the next start every photo is
// in exactly one place, whole; the history says which came back; the register has forgotten
// exactly those; the last batch is still the one undo.json holds; the rest goes back after.
TEST(FilingCrash, KilledHistoryUndoOfAnOlderBatch) {
  const int trials = trial_count(4);
  unsigned seed = std::random_device{}();
  if (const char* env = std::getenv("MIRELUNE_CRASH_SEED")) seed = std::strtoul(env, nullptr, 10);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay_us(0, 330 * 1000);
  int finished = 0, partial = 0;
  for (int t = 0; t < trials && !::testing::Test::HasFailure(); ++t) {
    SCOPED_TRACE(fmt::format("trial {} of seed {}", t, seed));
    ScratchDir d;
    const std::string root = d.path();
    for (int i = 0; i < kPhotos; ++i) write_file(inbox_path(root, i), content(i));
    write_file(root + "/in/inbox/later.jpg", "later");
    {
      EventHub hub;
      Filing filing(production_deps(root, hub, system_file_system()));
      filing._do_move(batch_items(root));
      json later = json::object();
      later["filename"] = "later.jpg";
      later["src_path"] = root + "/in/inbox/later.jpg";
      later["parent_folder"] = root + "/out";
      later["category"] = "Later";
      later["new_name"] = "later.jpg";
      filing._do_move(json::array({later}));
    }
    const bool done =
        run_and_kill(root, std::chrono::microseconds(delay_us(rng)), "--crash-undo-child");
    EventHub hub;
    Filing filing(production_deps(root, hub, system_file_system()));
    ASSERT_TRUE(filing.recover());
    EXPECT_FALSE(exists(filing.journal_path()));
    EXPECT_EQ(temp_files(root), std::vector<std::string>{});
    json list = filing.history().answer();
    ASSERT_EQ(list.size(), 2u);
    json moves = filing.history().answer(list[1]["id"])[0]["moves"];
    ASSERT_EQ(moves.size(), static_cast<std::size_t>(kPhotos));
    auto registered = _load_processed_names(mirelune::testing::disk(), root + "/processed.json");
    int back = 0;
    for (int i = 0; i < kPhotos; ++i) {
      const bool in = exists(inbox_path(root, i)), out = exists(dest_path(root, i));
      EXPECT_TRUE(in != out) << photo(i) << (in ? " in two places" : " lost");
      EXPECT_EQ(read_file(in ? inbox_path(root, i) : dest_path(root, i)), content(i)) << photo(i);
      EXPECT_EQ(moves[i]["state"], in ? "undone" : "in_place") << photo(i);
      EXPECT_EQ(registered.contains(photo(i)), !in) << photo(i);
      back += in;
    }
    EXPECT_TRUE(registered.contains("later.jpg"));
    auto journal = read_json_file(mirelune::testing::disk(), root + "/settings/undo.json");
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->size(), 1u);
    finished += done;
    partial += back > 0 && back < kPhotos;
    if (done) EXPECT_EQ(back, kPhotos);
    auto rest = filing.undo_moves(list[1]["id"], {});
    EXPECT_TRUE(rest.failed.empty());
    for (int i = 0; i < kPhotos; ++i) EXPECT_TRUE(exists(inbox_path(root, i))) << photo(i);
  }
  std::printf("history undo crash trials: %d (seed %u): %d finished, %d cut off halfway%s\n",
              trials, seed, finished, partial,
              ::testing::Test::HasFailure() ? " -- NOT MET, see the failures above" : "");
}

}  // namespace
}  // namespace mirelune

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--crash-undo-child")
    return mirelune::run_undo_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--crash-child") return mirelune::run_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
