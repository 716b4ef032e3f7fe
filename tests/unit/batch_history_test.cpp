// The history of batches on the in-memory file system: what became of each photo, putting back
// chosen photos of any batch against every conflict, the last batch's undo beside it, the bound,
// older settings folders, and a history undo cut off at every single step.
#include "filing/batch_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "filing/move_batch.hpp"
#include "filing/move_journal.hpp"
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"

namespace mirelune {
namespace {

// Inboxes /in/<inbox>, category folders /out/<category>, settings in /settings.
struct History {
  std::shared_ptr<MemoryFileSystem> mem = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<FaultInjectingFileSystem> faulty =
      std::make_shared<FaultInjectingFileSystem>(mem);
  EventHub hub;
  std::set<std::string> registered;
  std::size_t keep = 0;
  int clock = 0;
  std::unique_ptr<Filing> filing;

  History() {
    EXPECT_TRUE(make_dirs(*mem, "/settings"));
    restart(mem);
  }
  // A fresh start of the program over the same disk.
  void restart(std::shared_ptr<FileSystem> fs) {
    filing = std::make_unique<Filing>(deps(std::move(fs)));
    EXPECT_TRUE(filing->recover());
  }
  FilingDeps deps(std::shared_ptr<FileSystem> fs) {
    FilingDeps d;
    d.fs = std::move(fs);
    d.events = &hub;
    d.compute_dest_dir = [](const std::string& parent, const std::string& category,
                            const std::string&) { return parent + "/" + category; };
    d.undo_path = "/settings/undo.json";
    d.load_processed = [this] { return registered; };
    d.save_processed = [this](const std::set<std::string>& names) { registered = names; };
    d.history_batches = [this] { return keep; };
    d.now = [this] { return fmt::format("2024-05-{:02}T10:00:00Z", ++clock); };
    return d;
  }
  static std::string content(const std::string& name) { return "foto " + name + " " + name; }
  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(make_dirs(*mem, path_dirname(path)));
    std::unique_ptr<WritableFile> f;
    ASSERT_EQ(mem->open_new(path, f), FileError::none) << path;
    f->append(text);
    f->sync();
  }
  std::string get(const std::string& path) {
    auto r = read_whole_file(*mem, path, 1 << 24);
    return r ? *r : std::string("<weg>");
  }
  bool has(const std::string& path) { return path_exists(*mem, path); }
  void remove_tree(const std::string& path) {
    std::vector<std::string> names;
    if (mem->list_folder(path, names) == FileError::none) {
      for (const auto& n : names) remove_tree(join_path(path, n));
      mem->remove_folder(path);
    } else {
      mem->remove_file(path);
    }
  }
  static std::string src(const std::string& inbox, const std::string& name) {
    return "/in/" + inbox + "/" + name;
  }
  static std::string dest(const std::string& category, const std::string& name) {
    return join_path("/out/" + category, "n-" + name);
  }
  // Files the photos from the inbox into the category and answers the batch's id.
  std::string batch(const std::string& inbox, const std::string& category,
                    const std::vector<std::string>& names) {
    json items = json::array();
    for (const auto& n : names) {
      if (!has(src(inbox, n))) put(src(inbox, n), content(n));
      json it = json::object();
      it["filename"] = n;
      it["src_path"] = src(inbox, n);
      it["parent_folder"] = "/out";
      it["category"] = category;
      it["new_name"] = "n-" + n;
      items.push_back(std::move(it));
    }
    filing->_do_move(items);
    json list = filing->history().answer();
    return list.empty() ? std::string() : list[0]["id"].get<std::string>();
  }
  json moves(const std::string& id) {
    json one = filing->history().answer(id);
    return one.size() == 1 ? one[0]["moves"] : json::array();
  }
  std::string state_of(const std::string& id, const std::string& original) {
    for (const auto& m : moves(id))
      if (m["original"] == original) return m["state"];
    return "<niet in de geschiedenis>";
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : hub.poll())
      if (e["event"] == "log")
        out.push_back(e["data"]["kind"].get<std::string>() + ": " +
                      e["data"]["message"].get<std::string>());
    return out;
  }
};

// Each conflict beside a photo that has none: the conflicting photo is left as it is with its
// reason, the other goes back, and the history tells both truly.
TEST(BatchHistory, PutsBackWhatIsStillInPlaceAndGivesEachConflictItsReason) {
  struct Case {
    const char* what;
    std::function<void(History&)> after_batch;
    const char* state_before;  // of the photo a.jpg, before the undo
    const char* reason;        // empty: a.jpg goes back
  };
  const std::string a_src = History::src("inbox", "a.jpg"),
                    a_dest = History::dest("Natuur", "a.jpg");
  const std::vector<Case> cases = {
      {"still in place", [](History&) {}, "in_place", ""},
      {"renamed by hand",
       [&](History& h) {
         ASSERT_EQ(h.mem->rename_noreplace(a_dest, "/out/Natuur/ander.jpg"), FileError::none);
       },
       "gone", "staat niet meer op Natuur/n-a.jpg"},
      {"deleted", [&](History& h) { h.mem->remove_file(a_dest); }, "gone",
       "staat niet meer op Natuur/n-a.jpg"},
      {"original name taken", [&](History& h) { h.put(a_src, "een nieuwe foto"); }, "in_place",
       "de oorspronkelijke naam is bezet: inbox/a.jpg"},
      {"a different file of the same size at the new path",
       [&](History& h) {
         h.mem->remove_file(a_dest);
         std::string other = History::content("a.jpg");
         other[0] = 'F';
         h.put(a_dest, other);
       },
       "in_place", "op Natuur/n-a.jpg staat nu een ander bestand"},
      {"a different file of another size at the new path",
       [&](History& h) {
         h.mem->remove_file(a_dest);
         h.put(a_dest, "iets heel anders, en langer");
       },
       "moved_away", "op Natuur/n-a.jpg staat nu een ander bestand"},
      {"the inbox gone", [](History& h) { h.remove_tree("/in/inbox"); }, "in_place", ""},
      {"moved again by a later batch",
       [&](History& h) {
         json it = json::object();
         it["filename"] = "n-a.jpg";
         it["src_path"] = a_dest;
         it["parent_folder"] = "/out";
         it["category"] = "Feest";
         it["new_name"] = "feest.jpg";
         h.filing->_do_move(json::array({it}));
       },
       "moved_away", "is daarna opnieuw verplaatst vanaf Natuur/n-a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    History h;
    h.registered = {"ouder.jpg"};
    const std::string id = h.batch("inbox", "Natuur", {"a.jpg", "b.jpg"});
    ASSERT_FALSE(id.empty());
    c.after_batch(h);
    const std::string a_was = h.has(a_dest) ? h.get(a_dest) : "";
    EXPECT_EQ(h.state_of(id, a_src), c.state_before);
    h.logs();

    HistoryUndoResult r = h.filing->undo_moves(id, {});
    const bool a_back = std::string(c.reason).empty();
    EXPECT_EQ(r.restored.size(), a_back ? 2u : 1u);
    if (a_back) {
      EXPECT_TRUE(r.failed.empty());
      EXPECT_EQ(h.get(a_src), History::content("a.jpg"));
      EXPECT_FALSE(h.has(a_dest));
      EXPECT_FALSE(h.registered.contains("a.jpg"));
    } else {
      ASSERT_EQ(r.failed.size(), 1u);
      EXPECT_EQ(r.failed[0].original, a_src);
      // Paths in the reason are the system's own; the table writes them with "/".
      std::string reason = r.failed[0].reason;
      std::replace(reason.begin(), reason.end(), '\\', '/');
      EXPECT_NE(reason.find(c.reason), std::string::npos) << r.failed[0].reason;
      // Left exactly as it was.
      EXPECT_EQ(h.has(a_dest) ? h.get(a_dest) : "", a_was);
    }
    EXPECT_EQ(h.get(History::src("inbox", "b.jpg")), History::content("b.jpg"));
    EXPECT_FALSE(h.has(History::dest("Natuur", "b.jpg")));
    EXPECT_EQ(h.state_of(id, History::src("inbox", "b.jpg")), "undone");
    EXPECT_EQ(h.state_of(id, a_src), a_back ? "undone" : c.state_before);
    // The register forgets exactly the names that came back.
    std::set<std::string> left = {"ouder.jpg"};
    if (!a_back) left.insert("a.jpg");
    if (std::string(c.what) == "moved again by a later batch") left.insert("n-a.jpg");
    EXPECT_EQ(h.registered, left);
    // The last batch's undo does not try the photos again that came back.
    EXPECT_EQ(h.has("/settings/undo.json"),
              !a_back || std::string(c.what) == "moved again by a later batch");
    // What is said: one line per photo that stayed, and a summary that counts it.
    auto lines = h.logs();
    EXPECT_EQ(lines.back(), a_back ? "success: Uit de geschiedenis teruggezet: 2 bestanden."
                                   : "info: Uit de geschiedenis teruggezet: 1 bestand, 1 niet.");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(BatchHistory, ChosenPhotosOfAnOlderBatchBesideTheLastBatchsUndo) {
  History h;
  const std::string first = h.batch("inbox", "Natuur", {"a.jpg", "b.jpg", "c.jpg"});
  const std::string second = h.batch("inbox", "Feest", {"d.jpg", "e.jpg"});
  json list = h.filing->history().answer();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);  // newest first
  EXPECT_EQ(list[0]["when"], "2024-05-02T10:00:00Z");
  EXPECT_EQ(list[1]["count"], 3);
  EXPECT_EQ(list[1]["in_place"], 3);
  EXPECT_EQ(list[1]["inboxes"], json::array({"/in/inbox"}));
  EXPECT_EQ(list[1]["folders"], json::array({"/out/Natuur"}));
  EXPECT_FALSE(list[1].contains("moves"));

  // One photo of the first batch, an unknown one, and the same one twice.
  auto r = h.filing->undo_moves(
      first, {History::src("inbox", "b.jpg"), "/in/inbox/x.jpg", History::src("inbox", "b.jpg")});
  EXPECT_EQ(r.restored, std::vector<std::string>{History::src("inbox", "b.jpg")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].reason, "hoort niet bij deze verwerking");
  EXPECT_EQ(h.state_of(first, History::src("inbox", "b.jpg")), "undone");
  EXPECT_EQ(h.state_of(first, History::src("inbox", "a.jpg")), "in_place");
  // Again: it is already back.
  r = h.filing->undo_moves(first, {History::src("inbox", "b.jpg")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].reason, "is al teruggezet");

  // One photo of the last batch goes back through the history; the undo button then puts back
  // only the other, and the history shows both undone.
  r = h.filing->undo_moves(second, {History::src("inbox", "d.jpg")});
  EXPECT_EQ(r.restored.size(), 1u);
  auto journal = json::parse(h.get("/settings/undo.json"));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["original"], History::src("inbox", "e.jpg"));
  EXPECT_EQ(h.filing->undo(), 0);
  EXPECT_EQ(h.state_of(second, History::src("inbox", "e.jpg")), "undone");
  EXPECT_EQ(h.filing->history().answer()[0]["undone"], 2);
  // All that is left of the first batch, after a restart reads the history from the file.
  h.restart(h.mem);
  r = h.filing->undo_moves(first, {});
  EXPECT_EQ(r.restored.size(), 2u);
  EXPECT_TRUE(r.failed.empty());
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
    EXPECT_EQ(h.get(History::src("inbox", n)), History::content(n)) << n;
  EXPECT_TRUE(h.registered.empty());
  // The folders the batches made went once they were empty.
  EXPECT_FALSE(h.has("/out/Natuur"));
  EXPECT_FALSE(h.has("/out/Feest"));

  r = h.filing->undo_moves("niet-bestaand", {});
  ASSERT_TRUE(r.refused.has_value());
  EXPECT_EQ(r.refused->message, "Deze verwerking staat niet meer in de geschiedenis.");
  EXPECT_EQ(r.to_json("niet-bestaand")["ok"], false);
}

TEST(BatchHistory, KeepsTheNewestBatchesTheSettingAllows) {
  History h;
  h.keep = 2;
  std::vector<std::string> ids;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) ids.push_back(h.batch("inbox", "Natuur", {n}));
  json list = h.filing->history().answer();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ids[2]);
  EXPECT_EQ(list[1]["id"], ids[1]);
}

// A settings folder from before the history: the last batch's journal becomes its first record;
// a damaged history is set aside and a new one begun.
TEST(BatchHistory, OlderSettingsFoldersStartAHistory) {
  History h;
  h.put("/out/Oud/oud.jpg", "oude foto");
  h.put("/settings/undo.json",
        json::array({{{"original", "/in/inbox/oud.jpg"}, {"new", "/out/Oud/oud.jpg"}},
                     {{"original", "/in/inbox/weg.jpg"}, {"new", "/out/Oud/weg.jpg"}}})
            .dump(2));
  h.mem->remove_file("/settings/history.json");
  h.restart(h.mem);
  json list = h.filing->history().answer();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[0]["in_place"], 1);
  EXPECT_EQ(list[0]["gone"], 1);
  EXPECT_TRUE(h.has("/settings/history.json"));
  auto r = h.filing->undo_moves(list[0]["id"], {});
  EXPECT_EQ(r.restored, std::vector<std::string>{"/in/inbox/oud.jpg"});
  // What did not come back stays for the undo button too.
  EXPECT_EQ(json::parse(h.get("/settings/undo.json")).size(), 1u);
  // Read again at the next start, not made again from a journal.
  h.restart(h.mem);
  EXPECT_EQ(h.filing->history().answer().size(), 1u);

  h.mem->remove_file("/settings/history.json");
  h.put("/settings/history.json", "{\"batches\": [{\"id\": 3");
  h.restart(h.mem);
  EXPECT_EQ(h.get("/settings/history.json.beschadigd"), "{\"batches\": [{\"id\": 3");
  // The new one starts from the journal again.
  list = h.filing->history().answer();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["count"], 1);
  auto lines = h.logs();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](std::string l) {
                           std::replace(l.begin(), l.end(), '\\', '/');
                           return l.starts_with("error: Geschiedenis settings/history.json");
                         }),
            lines.end());
}

// A history undo of an older batch cut off at every step, like a kill: after the next start's
// recovery every photo is in exactly one place, whole, and the history, undo.json and the
// register say where.
TEST(BatchHistory, AHistoryUndoCutOffAtAnyStepIsRecovered) {
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg"};
  auto world = [&](History& h) {
    h.mem->add_volume("/in");
    std::string id = h.batch("inbox", "Natuur", names);
    h.batch("inbox", "Feest", {"z.jpg"});
    return id;
  };
  std::size_t total_steps = 0;
  {
    History h;
    std::string id = world(h);
    h.restart(h.faulty);
    const std::size_t before = h.faulty->steps();
    h.filing->undo_moves(id, {});
    total_steps = h.faulty->steps() - before;
  }
  ASSERT_GT(total_steps, 20u);
  for (std::size_t cut = 0; cut <= total_steps; ++cut) {
    SCOPED_TRACE(fmt::format("cut off at step {} of {}", cut, total_steps));
    History h;
    std::string id = world(h);
    h.restart(h.faulty);
    h.faulty->cut_off_at(h.faulty->steps() + cut, /*torn=*/true);
    h.filing->undo_moves(id, {});
    h.restart(h.mem);
    EXPECT_FALSE(h.has(h.filing->journal_path()));
    std::set<std::string> expect_registered = {"z.jpg"};
    for (const auto& n : names) {
      const std::string s = History::src("inbox", n), d = History::dest("Natuur", n);
      const bool back = h.has(s), filed = h.has(d);
      EXPECT_NE(back, filed) << n << (back ? " in two places" : " lost");
      EXPECT_EQ(h.get(back ? s : d), History::content(n)) << n;
      EXPECT_EQ(h.state_of(id, s), back ? "undone" : "in_place") << n;
      if (!back) expect_registered.insert(n);
    }
    EXPECT_EQ(h.registered, expect_registered);
    // The last batch is untouched and still the one undo.json holds.
    EXPECT_EQ(json::parse(h.get("/settings/undo.json")).size(), 1u);
    // And what is left goes back now.
    auto r = h.filing->undo_moves(id, {});
    EXPECT_TRUE(r.failed.empty());
    for (const auto& n : names) EXPECT_TRUE(h.has(History::src("inbox", n))) << n;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace mirelune
