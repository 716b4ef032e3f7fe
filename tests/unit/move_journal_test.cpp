// The write-ahead record on the in-memory file system: a batch cut off at every single step,
// record writes that fail at each of their steps, and recovery of each state a crash can leave.
#include "filing/move_journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "filing/move_batch.hpp"
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"

namespace mirelune {
namespace {

const char* const kCategories[] = {"Familie", "Natuur"};

struct World {
  std::shared_ptr<MemoryFileSystem> mem = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<FaultInjectingFileSystem> faulty =
      std::make_shared<FaultInjectingFileSystem>(mem);
  EventHub hub;
  std::set<std::string> registered{"oud.jpg"};
  long long failed = -1;
  int photos = 0;
  bool previous_in_force = true;
  bool folders_known = true;  // false after a power cut, which loses the record's folder marks

  // Photos in /in/inbox (on a volume of their own when `across`), a previous batch's journal.
  explicit World(int n, bool across = false) : photos(n) {
    EXPECT_TRUE(make_dirs(*mem, "/in/inbox"));
    EXPECT_TRUE(make_dirs(*mem, "/out/Oud"));
    EXPECT_TRUE(make_dirs(*mem, "/settings"));
    if (across) mem->add_volume("/in");
    for (int i = 0; i < n; ++i) put(src(i), content(i));
    put("/out/Oud/oud.jpg", "oude foto");
    put("/settings/undo.json", previous_journal().dump(2));
  }
  static std::string src(int i) { return fmt::format("/in/inbox/p{}.jpg", i); }
  // Joined as the batch joins a folder and a new name: with the system's separator.
  static std::string dest(int i) {
    return join_path(fmt::format("/out/{}", kCategories[i % 2]), fmt::format("n{}.jpg", i));
  }
  static std::string content(int i) { return fmt::format("foto {} ", i) + std::string(100, 'x'); }
  static json previous_journal() {
    return json::array({{{"original", "/in/inbox/oud.jpg"}, {"new", "/out/Oud/oud.jpg"}}});
  }
  void put(const std::string& path, const std::string& text) {
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(mem->open_new(path, f), FileError::none) << path;
    f->append(text);
    f->sync();
  }
  std::string get(const std::string& path) {
    auto r = read_whole_file(*mem, path, 1 << 20);
    return r ? *r : std::string("<weg>");
  }
  bool has(const std::string& path) { return path_exists(*mem, path); }

  FilingDeps deps(std::shared_ptr<FileSystem> fs) {
    FilingDeps d;
    d.fs = std::move(fs);
    d.events = &hub;
    d.compute_dest_dir = [](const std::string& parent, const std::string& category,
                            const std::string&) { return parent + "/" + category; };
    d.undo_path = "/settings/undo.json";
    d.load_processed = [this] { return registered; };
    d.save_processed = [this](const std::set<std::string>& names) { registered = names; };
    d.set_failed = [this](long long f) { failed = f; };
    return d;
  }
  json items() {
    json out = json::array();
    for (int i = 0; i < photos; ++i) {
      json it = json::object();
      it["filename"] = fmt::format("p{}.jpg", i);
      it["src_path"] = src(i);
      it["parent_folder"] = "/out";
      it["category"] = kCategories[i % 2];
      it["new_name"] = fmt::format("n{}.jpg", i);
      out.push_back(std::move(it));
    }
    return out;
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : hub.poll())
      if (e["event"] == "log")
        out.push_back(e["data"]["kind"].get<std::string>() + ": " +
                      e["data"]["message"].get<std::string>());
    return out;
  }
  // Every path below `dir` whose name is one of our temporary files.
  std::vector<std::string> temps(const std::string& dir = "/") {
    std::vector<std::string> out, names;
    if (mem->list_folder(dir, names) != FileError::none) return out;
    for (const auto& n : names) {
      std::string p = join_path(dir, n);
      if (n.find(".mirelune-") != std::string::npos) out.push_back(p);
      auto below = temps(p);
      out.insert(out.end(), below.begin(), below.end());
    }
    return out;
  }

  // After whatever happened: every photo once, whole; the journal lists exactly the moved ones
  // (or, when none moved, still the batch before); the register agrees; undo puts all back.
  void expect_whole_after_recovery() {
    Filing filing(deps(mem));
    ASSERT_TRUE(filing.recover());
    EXPECT_FALSE(has(filing.journal_path()));
    EXPECT_EQ(temps(), std::vector<std::string>{});
    int moved = 0;
    for (int i = 0; i < photos; ++i) {
      bool in = has(src(i)), out = has(dest(i));
      EXPECT_NE(in, out) << "photo " << i << (in ? " in two places" : " lost");
      EXPECT_EQ(get(out ? dest(i) : src(i)), content(i));
      moved += out;
    }
    auto journal = json::parse(get("/settings/undo.json"), nullptr, false);
    if (moved == 0) {
      // The batch before is still in force; after an undo, nothing is left to undo.
      if (previous_in_force) {
        EXPECT_EQ(journal, previous_journal());
      } else {
        EXPECT_FALSE(has("/settings/undo.json"));
      }
    } else {
      ASSERT_TRUE(journal.is_array());
      EXPECT_EQ(journal.size(), static_cast<std::size_t>(moved));
    }
    EXPECT_EQ(registered.size(), 1u + moved);
    filing.undo();
    for (int i = 0; i < photos; ++i) {
      EXPECT_EQ(get(src(i)), content(i)) << "photo " << i << " not back";
      EXPECT_FALSE(has(dest(i)));
    }
    if (moved > 0 && folders_known) {
      for (const char* c : kCategories) EXPECT_FALSE(has(std::string("/out/") + c)) << c;
    }
    EXPECT_EQ(temps(), std::vector<std::string>{});
  }
};

TEST(MoveJournal, ThePlanIsSyncedOnceBeforeTheFirstPhotoLeaves) {
  World w(5);
  Filing filing(w.deps(w.faulty));
  std::vector<std::string> steps;
  bool checked = false;
  w.faulty->set_rule([&](FileStep step, const std::string& p, const std::string& p2) {
    if (p.find("journal") != std::string::npos || p2.find("journal") != std::string::npos)
      steps.push_back(std::string(step_name(step)) + (p2.ends_with("moves.journal") ? " ->" : ""));
    if (step == FileStep::rename_noreplace && p.starts_with("/in/") && !checked) {
      checked = true;
      // What a power cut at this instant would leave: the whole plan.
      auto rec = MoveJournal::load(*w.mem, filing.journal_path());
      EXPECT_TRUE(rec && rec->has_value());
      if (rec && rec->has_value()) {
        EXPECT_EQ((*rec)->plan.moves.size(), 5u);
      }
    }
    return Fault{};
  });
  filing._do_move(w.items());
  EXPECT_TRUE(checked);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "sync"), 1);
  // After the look for a record to recover: written beside its name, synced, renamed into
  // place, then only appended to and removed.
  const std::vector<std::string> head = {
      "open_new", "status", "append", "sync", "close", "rename_replace ->", "open_append"};
  auto begin = std::find(steps.begin(), steps.end(), "open_new");
  ASSERT_GE(steps.end() - begin, 7);
  EXPECT_EQ(std::vector<std::string>(begin, begin + 7), head);
  EXPECT_EQ(steps.back(), "remove_file");
  auto journal = json::parse(w.get("/settings/undo.json"));
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[2]["original"], World::src(2));
  EXPECT_EQ(journal[2]["new"], World::dest(2));
}

// A kill at any step of a batch, within one volume and across two: recovery leaves nothing lost,
// nothing twice, no temporary file, and every moved photo undoable.
TEST(MoveJournal, ABatchCutOffAtAnyStepIsRecovered) {
  for (bool across : {false, true}) {
    std::size_t total_steps = 0;
    {
      World w(4, across);
      Filing filing(w.deps(w.faulty));
      filing._do_move(w.items());
      total_steps = w.faulty->steps();
    }
    for (std::size_t cut = 0; cut <= total_steps; ++cut) {
      SCOPED_TRACE(fmt::format("{} volume, cut off at step {} of {}", across ? "across" : "one",
                               cut, total_steps));
      World w(4, across);
      w.faulty->cut_off_at(cut, /*torn=*/true);
      Filing(w.deps(w.faulty))._do_move(w.items());
      w.hub.poll();
      w.expect_whole_after_recovery();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A power cut keeps only what was synced: the plan, not the marks after it. The photos found at
// their planned targets are still journalled, so none of them is stuck where undo cannot reach.
TEST(MoveJournal, APowerCutThatLosesTheMarksIsRecoveredFromTheDisk) {
  for (bool across : {false, true}) {
    for (std::size_t cut : {24u, 34u, 44u}) {
      SCOPED_TRACE(fmt::format("{} volume, power cut at step {}", across ? "across" : "one", cut));
      World w(4, across);
      // A history already started: opening it takes the batch's first 4 steps.
      ASSERT_TRUE(Filing(w.deps(w.mem)).recover());
      w.faulty->cut_off_at(cut);
      Filing(w.deps(w.faulty))._do_move(w.items());
      w.mem->drop_unsynced_data();
      w.folders_known = false;
      int at_targets = 0;
      for (int i = 0; i < 4; ++i) at_targets += w.has(World::dest(i));
      w.expect_whole_after_recovery();
      EXPECT_TRUE(::testing::Test::HasFailure() || at_targets > 0 || cut == 24u);
    }
  }
}

// An undo cut off at any step leaves the photos not yet put back undoable.
TEST(MoveJournal, AnUndoCutOffAtAnyStepIsRecovered) {
  std::size_t total_steps = 0;
  {
    World w(3, true);
    Filing(w.deps(w.mem))._do_move(w.items());
    Filing filing(w.deps(w.faulty));
    filing.undo();
    total_steps = w.faulty->steps();
  }
  for (std::size_t cut = 0; cut <= total_steps; ++cut) {
    SCOPED_TRACE(fmt::format("cut off at step {} of {}", cut, total_steps));
    World w(3, true);
    Filing(w.deps(w.mem))._do_move(w.items());
    w.previous_in_force = false;
    w.faulty->cut_off_at(w.faulty->steps() + cut, /*torn=*/true);
    Filing(w.deps(w.faulty)).undo();
    // What is still journalled undoes; the rest is already home.
    w.expect_whole_after_recovery();
    if (::testing::Test::HasFailure()) return;
  }
}

// The record cannot be written: whichever of its steps fails, nothing moves and the log says so.
TEST(MoveJournal, ARecordThatCannotBeWrittenStartsNoBatch) {
  const std::vector<std::pair<FileStep, Fault>> cases = {
      {FileStep::open_new, {FileError::no_permission}},
      {FileStep::append, {FileError::disk_full, /*torn=*/true}},
      {FileStep::sync, {FileError::io}},
      {FileStep::close, {FileError::io}},
      {FileStep::rename_replace, {FileError::read_only}},
      {FileStep::open_append, {FileError::busy}},
  };
  for (const auto& [failing, fault] : cases) {
    SCOPED_TRACE(step_name(failing));
    World w(3);
    w.faulty->set_rule([&, failing = failing, fault = fault](FileStep step, const std::string& p,
                                                             const std::string&) {
      bool record = p.find("moves.journal") != std::string::npos;
      return record && step == failing ? fault : Fault{};
    });
    Filing(w.deps(w.faulty))._do_move(w.items());
    auto logs = w.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(
        logs[0].starts_with("error: Verplaatsen niet gestart: het herstelbestand kan niet "
                            "worden geschreven ("))
        << logs[0];
    EXPECT_TRUE(logs[0].ends_with("). Er is niets verplaatst.")) << logs[0];
    EXPECT_EQ(w.failed, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.get(World::src(i)), World::content(i));
    EXPECT_EQ(json::parse(w.get("/settings/undo.json")), World::previous_journal());
    EXPECT_FALSE(w.has("/settings/moves.journal"));
    EXPECT_EQ(w.temps(), std::vector<std::string>{});
  }
}

TEST(MoveJournal, AMarkThatCannotBeWrittenStopsAfterThePhotoInHand) {
  World w(5);
  int marks = 0;
  w.faulty->set_rule([&](FileStep step, const std::string& p, const std::string&) {
    if (step == FileStep::append && p.ends_with("moves.journal") && ++marks == 3)
      return Fault{FileError::disk_full};
    return Fault{};
  });
  Filing(w.deps(w.faulty))._do_move(w.items());
  auto logs = w.logs();
  EXPECT_EQ(logs[logs.size() - 2],
            "error: Verplaatsen gestopt: de voortgang kan niet worden vastgelegd (schijf vol: " +
                join_path("settings", "moves.journal") +
                "). De overige foto's zijn niet verplaatst.");
  EXPECT_EQ(logs.back(), "success: Klaar! 1 foto's verwerkt, 0 tokens gebruikt.");
  EXPECT_EQ(w.failed, 4);
  // The third mark is the second photo's new folder: it stops before that photo leaves.
  EXPECT_EQ(json::parse(w.get("/settings/undo.json")).size(), 1u);
  EXPECT_TRUE(w.has(World::src(1)));
  EXPECT_FALSE(w.has("/out/Natuur"));
  w.faulty->set_rule(nullptr);
  w.expect_whole_after_recovery();
}

TEST(MoveJournal, AnUnwritableJournalAtTheEndIsToldAndRetried) {
  World w(3);
  w.faulty->set_rule([&](FileStep step, const std::string&, const std::string& p2) {
    return step == FileStep::rename_replace && p2 == "/settings/undo.json"
               ? Fault{FileError::read_only}
               : Fault{};
  });
  Filing filing(w.deps(w.faulty));
  filing._do_move(w.items());
  auto logs = w.logs();
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                               "error: Fout: het undo-bestand kon niet worden "
                               "geschreven");
                         }),
            logs.end());
  EXPECT_TRUE(w.has(filing.journal_path()));  // kept for the next try
  // While it cannot be settled, no new batch moves anything.
  w.put("/in/inbox/later.jpg", "later");
  json later = json::array({{{"filename", "later.jpg"},
                             {"src_path", "/in/inbox/later.jpg"},
                             {"parent_folder", "/out"},
                             {"category", "Familie"},
                             {"new_name", "later.jpg"}}});
  filing._do_move(later);
  EXPECT_TRUE(w.has("/in/inbox/later.jpg"));
  w.mem->remove_file("/in/inbox/later.jpg");
  w.faulty->set_rule(nullptr);
  w.expect_whole_after_recovery();
}

// Each state the photo in hand can be left in, settled from what stands on disk.
TEST(MoveJournal, RecoverySettlesThePhotoInHand) {
  struct Case {
    const char* what;
    std::function<void(World&, const std::string& temp)> crash;  // after p0 was moved
    bool moved;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"renamed, not yet marked",
       [](World& w, auto&) { w.mem->rename_noreplace(World::src(1), World::dest(1)); }, true,
       "info: Onderbroken verplaatsing hersteld: 2 foto's verplaatst en ongedaan te maken, de "
       "rest staat nog in de inbox."},
      {"published, source not yet removed",
       [](World& w, auto&) { w.mem->copy_new(World::src(1), World::dest(1)); }, true,
       "info: Onderbroken verplaatsing hersteld: 2 foto's verplaatst en ongedaan te maken, de "
       "rest staat nog in de inbox, 1 dubbele kopie opgeruimd."},
      {"half a copy in the temporary file",
       [](World& w, const std::string& temp) { w.put(temp, "foto 1 xx"); }, false,
       "info: Onderbroken verplaatsing hersteld: 1 foto verplaatst en ongedaan te maken, de rest "
       "staat nog in de inbox, 1 tijdelijk bestand verwijderd."},
      {"a different file of the user's at the target",
       [](World& w, auto&) { w.put(World::dest(1), "van de gebruiker"); }, false,
       "info: Onderbroken verplaatsing hersteld: 1 foto verplaatst en ongedaan te maken, de rest "
       "staat nog in de inbox."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(3);
    Filing filing(w.deps(w.mem));
    JournalPlan plan;
    plan.id = "abc";
    for (int i = 0; i < 3; ++i)
      plan.moves.push_back({World::src(i), World::dest(i), fmt::format("p{}.jpg", i), nullptr});
    MoveJournal record(*w.mem, filing.journal_path());
    ASSERT_TRUE(record.begin(plan));
    for (const char* cat : kCategories) make_dirs(*w.mem, std::string("/out/") + cat);
    ASSERT_TRUE(move_file(*w.mem, World::src(0), World::dest(0)));
    ASSERT_TRUE(record.mark(0, MoveMark::done));
    c.crash(w, join_path("/out/Natuur", journal_temp_name("abc", 1)));
    // The process is gone: a fresh start.
    ASSERT_TRUE(Filing(w.deps(w.mem)).recover());
    EXPECT_EQ(w.logs(), std::vector<std::string>{c.log});
    EXPECT_EQ(w.has(World::dest(1)) && w.get(World::dest(1)) == World::content(1), c.moved);
    EXPECT_EQ(w.has(World::src(1)), !c.moved);
    EXPECT_EQ(w.get(World::src(2)), World::content(2));
    EXPECT_EQ(json::parse(w.get("/settings/undo.json")).size(), c.moved ? 2u : 1u);
    EXPECT_EQ(w.temps(), std::vector<std::string>{});
    if (std::string(c.what).starts_with("a different")) {
      EXPECT_EQ(w.get(World::dest(1)), "van de gebruiker");
    }
  }
}

TEST(MoveJournal, ADamagedRecordIsSetAsideAndMovesNothing) {
  World w(1);
  w.put("/settings/moves.journal", "{\"kind\":\"batch\",\"id\":");
  Filing filing(w.deps(w.mem));
  EXPECT_TRUE(filing.recover());
  EXPECT_EQ(w.logs(), std::vector<std::string>{"error: Herstelbestand " +
                                               join_path("settings", "moves.journal") +
                                               " (onvolledig), apart gezet als "
                                               "moves.journal.beschadigd"});
  EXPECT_TRUE(w.has("/settings/moves.journal.beschadigd"));
  EXPECT_EQ(w.get(World::src(0)), World::content(0));
}

}  // namespace
}  // namespace mirelune
