/*
 * Checks moving photos from an inbox to category folders, and undoing it, against real files in a
 * scratch directory. The fixture wires a Filing to a file system that can be told to fail, an
 * event hub, and callbacks that keep the register and statistics in plain members. A test builds
 * items, runs `_do_move` or `undo`, then compares the drained events, the files on disk, the
 * journal and the register. Undo works from the journal file, which a preceding batch leaves
 * behind or a test writes itself. The closing tests cover number formatting and the ticket queue
 * that lets one batch run at a time.
 */
#include "filing/move_batch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/file_error_text.hpp"
#include "common/image_files.hpp"
#include "filing/move_journal.hpp"
#include "filing_fixture.hpp"
#include "platform/file_moves.hpp"
#include "platform/test_file_systems.hpp"
#include "start_line.hpp"

namespace mirelune {
namespace {

using namespace testing_fs;

// A Filing over real folders: inbox folders under in/, category folders under out/, the
// journal in settings/undo.json and the register in memory, with the writes counted.
struct FilingTest : ::testing::Test {
  // Member order matters below: `undo_path` is built from `d`, `make_deps` reads `ops`, `hub` and
  // `undo_path`, and `filing` is built from `deps`. Members are initialised in order of
  // declaration, so moving one up would hand out something not yet constructed. Destruction runs
  // the other way, so `filing` goes before the hub it points to.
  ScratchDir d;
  EventHub hub;
  // Calls go through to the real file system; a rule set on this wrapper sees each step first and
  // can answer with an error.
  std::shared_ptr<FaultInjectingFileSystem> ops =
      std::make_shared<FaultInjectingFileSystem>(system_file_system());
  std::string undo_path = d / "settings/undo.json";
  // One name is there from the start, so a test can tell a batch that adds to the register from
  // one that overwrites it.
  std::set<std::string> register_names{"ouder.jpg"};
  int register_writes = 0;
  // -1 stands for "not reported yet". An expected 0 therefore proves that the callback ran.
  long long processed = -1, tokens = -1, failed = -1;
  // Read by the folder rule at each call, so a test can switch it after the items are made.
  std::atomic<bool> subfolders{false};
  FilingDeps deps = make_deps();
  std::unique_ptr<Filing> filing = std::make_unique<Filing>(deps);

  // The callbacks capture `this` and write straight into the fixture's members, so a test reads
  // the results there without asking the Filing.
  FilingDeps make_deps() {
    FilingDeps deps;
    deps.fs = ops;
    deps.events = &hub;
    deps.compute_dest_dir = [this](const std::string& parent, const std::string& category,
                                   const std::string&) {
      std::string dir = parent + "/" + category;
      return subfolders.load() ? dir + "/2023-07" : dir;
    };
    deps.undo_path = undo_path;
    deps.load_processed = [this] { return register_names; };
    deps.save_processed = [this](const std::set<std::string>& names) {
      ++register_writes;
      register_names = names;
    };
    deps.set_stats = [this](long long p, long long t) {
      processed = p;
      tokens = t;
    };
    deps.set_failed = [this](long long f) { failed = f; };
    return deps;
  }
  void rebuild() { filing = std::make_unique<Filing>(deps); }
  // Where a photo lands: its folder as the rule above gives it, its name joined on as the
  // program joins names (the system's separator).
  std::string filed(const std::string& rel) const {
    // Only the last separator comes from `join_path`; the folder part keeps the form that `d /
    // rel` gives it. For "out/Familie/A.jpg" that is the folder `d / "out/Familie"` joined with
    // "A.jpg". Expected journal entries and log lines need this form to match on systems whose
    // separator is not a slash.
    return join_path(path_dirname(d / rel), path_basename(rel));
  }
  // A rule over the seam that answers only an error.
  void rule(std::function<FileError(FileStep, const std::string&, const std::string&)> r) {
    // The wrapper wants a Fault, which can carry more than an error; here the rest keeps its
    // defaults. `r` is captured by copy because the rule is called long after this function has
    // returned.
    ops->set_rule([r](FileStep step, const std::string& a, const std::string& b) {
      return Fault{r(step, a, b)};
    });
  }

  // Also creates the photo in the inbox, with its own name in the content: "foto a.jpg" for a.jpg.
  // After a move or an undo the content shows which photo ended up where. A test that needs the
  // source gone must remove it afterwards.
  json item(const std::string& filename, const std::string& category, const std::string& new_name,
            json tokens_used = 0) {
    write_file(d / ("in/inbox/" + filename), "foto " + filename);
    json it = json::object();
    it["filename"] = filename;
    it["src_path"] = d / ("in/inbox/" + filename);
    it["parent_folder"] = d / "out";
    it["category"] = category;
    it["new_name"] = new_name;
    it["tokens_used"] = std::move(tokens_used);
    return it;
  }
  // [message, kind] of every log event since the last call; other events as their name.
  std::vector<std::string> drain() {
    // A log event becomes "kind: message" and a progress event "progress value/total label", so a
    // whole run can be compared as a list of strings. Polling empties the hub, which is why some
    // tests call this just to discard the events of a preparatory batch.
    std::vector<std::string> out;
    for (const auto& e : hub.poll()) {
      if (e["event"] == "log")
        out.push_back(e["data"]["kind"].get<std::string>() + ": " +
                      e["data"]["message"].get<std::string>());
      else if (e["event"] == "progress")
        out.push_back(fmt::format("progress {}/{} {}", e["data"]["value"].get<int>(),
                                  e["data"]["total"].get<int>(),
                                  e["data"]["label"].get<std::string>()));
      else
        out.push_back(e["event"].get<std::string>());
    }
    return out;
  }
  // Text that is not valid JSON throws here, which fails the calling test.
  json journal() { return json::parse(read_file(undo_path)); }
};

// With nothing to move there is no closing success line, no journal and no register write, yet the
// statistics are still reported: they go from -1 to 0.
TEST_F(FilingTest, EmptyListReportsOnlyTheStart) {
  filing->_do_move(json::array());
  EXPECT_EQ(drain(), std::vector<std::string>{"progress 0/0 Foto's verplaatsen..."});
  EXPECT_EQ(register_writes, 0);
  EXPECT_FALSE(exists(undo_path));
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(tokens, 0);
}

// Fixes the order of events: one start line, then for each photo its log line followed by its
// progress, then the summary. The tokens add up as 1000000 + 200000 + 34567 = 1234567, shown with
// dots in the log and passed on as a plain number.
TEST_F(FilingTest, MovesJournalsRegistersAndSumsTokens) {
  json items = json::array({item("a.jpg", "Familie", "Strand.jpg", 1000000),
                            item("b.jpg", "Natuur", "Bos.jpg", 200000),
                            item("c.jpg", "Familie", "Feest.jpg", 34567)});
  filing->_do_move(items);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "progress 0/3 Foto's verplaatsen...",
                         "accent: Verplaatst: a.jpg \u2192 Familie/Strand.jpg",
                         "progress 1/3 1/3 verplaatst",
                         "accent: Verplaatst: b.jpg \u2192 Natuur/Bos.jpg",
                         "progress 2/3 2/3 verplaatst",
                         "accent: Verplaatst: c.jpg \u2192 Familie/Feest.jpg",
                         "progress 3/3 3/3 verplaatst",
                         "success: Klaar! 3 foto's verwerkt, 1.234.567 tokens gebruikt.",
                     }));
  EXPECT_EQ(read_file(d / "out/Familie/Strand.jpg"), "foto a.jpg");
  EXPECT_EQ(read_file(d / "out/Natuur/Bos.jpg"), "foto b.jpg");
  EXPECT_FALSE(exists(d / "in/inbox/a.jpg"));
  json expected = json::array();
  for (auto [from, to] : {std::pair{"a.jpg", "Familie/Strand.jpg"},
                          {"b.jpg", "Natuur/Bos.jpg"},
                          {"c.jpg", "Familie/Feest.jpg"}}) {
    json e = json::object();
    e["original"] = d / (std::string("in/inbox/") + from);
    e["new"] = filed(std::string("out/") + to);
    expected.push_back(e);
  }
  // The folders the batch made, with the first move into each, for undo to clear away.
  expected[0]["folders"] = json::array({d / "out", d / "out/Familie"});
  // The second entry lists only Natuur, because out was already made for the first. The third gets
  // no "folders" key at all: c.jpg goes to Familie, which exists by then.
  expected[1]["folders"] = json::array({d / "out/Natuur"});
  EXPECT_EQ(journal().dump(), expected.dump()) << read_file(undo_path);
  // The older name is still there: the batch adds its names to what it loaded.
  EXPECT_EQ(register_names, (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg", "ouder.jpg"}));
  EXPECT_EQ(processed, 3);
  EXPECT_EQ(tokens, 1234567);
}

// The total of 7 comes from d.jpg alone, whose 7.9 loses its fraction. Null, the text "12", true
// and an absent key each add 0, and none of them keeps its photo from being moved.
TEST_F(FilingTest, TokensThatAreNotWholeNumbersCountZero) {
  json missing = item("e.jpg", "Overig", "e.jpg");
  missing.erase("tokens_used");
  json items = json::array(
      {item("a.jpg", "Overig", "a.jpg", nullptr), item("b.jpg", "Overig", "b.jpg", "12"),
       item("c.jpg", "Overig", "c.jpg", true), item("d.jpg", "Overig", "d.jpg", 7.9), missing});
  filing->_do_move(items);
  EXPECT_EQ(processed, 5);
  EXPECT_EQ(tokens, 7);
}

// The first two values pass the maximum by 5, so the sum must stay at the maximum. The third does
// not fit a signed 64-bit number; wrapped to -1 it would bring the total down to max - 1, which
// the check would catch.
TEST_F(FilingTest, TokenSumSaturatesInsteadOfWrapping) {
  const long long max = std::numeric_limits<long long>::max();
  json items =
      json::array({item("a.jpg", "Overig", "a.jpg", max - 5), item("b.jpg", "Overig", "b.jpg", 10),
                   item("c.jpg", "Overig", "c.jpg", 18446744073709551615ull)});
  filing->_do_move(items);
  EXPECT_EQ(processed, 3);
  EXPECT_EQ(tokens, max);
  EXPECT_EQ(drain().back(),
            "success: Klaar! 3 foto's verwerkt, " + format_int_nl(max) + " tokens gebruikt.");
}

// Each bad item must yield one error and one progress step, leave its photo in the inbox, and not
// keep the good item at the end from being moved.
TEST_F(FilingTest, FailedItemsChangeNothingAndTheBatchGoesOn) {
  struct Bad {
    const char* what;
    json item;
    std::string message;
  };
  // Starts from a valid item with its photo on disk and spoils a single key, so the error can only
  // come from that key.
  auto with = [&](const char* file, const char* key, json value) {
    json it = item(file, "Familie", std::string("nieuw_") + file);
    // A discarded value is the signal to remove the key, since null would be a value that is
    // present.
    if (value.is_discarded())
      it.erase(key);
    else
      it[key] = std::move(value);
    return it;
  };
  // The parser's marker for "no value", which cannot be confused with a value an item could really
  // hold.
  const json gone = json(json::value_t::discarded);
  const std::string kControl = "de naam bevat een regeleinde of een ander stuurteken";
  // An item whose file name cannot be used is reported by its place in the batch, counted from 1.
  // The bare string is the twelfth entry, hence "foto 12", and the last one is "foto 21". Adding
  // or removing a case shifts these numbers. The NUL case gives its length of 7 explicitly,
  // because a plain literal would end at the NUL.
  const std::vector<Bad> bad = {
      {"empty name", with("n1.jpg", "new_name", ""), "n1.jpg: ongeldige naam"},
      {"dot", with("n2.jpg", "new_name", "."), "n2.jpg: ongeldige naam"},
      {"dot dot", with("n3.jpg", "new_name", ".."), "n3.jpg: ongeldige naam"},
      {"traversal", with("n4.jpg", "new_name", "../../uit.jpg"), "n4.jpg: ongeldige naam"},
      {"backslash", with("n5.jpg", "new_name", "..\\uit.jpg"), "n5.jpg: ongeldige naam"},
      {"NUL", with("n6.jpg", "new_name", std::string("a\0b.jpg", 7)), "n6.jpg: ongeldige naam"},
      {"absolute", with("n7.jpg", "new_name", "/etc/uit.jpg"), "n7.jpg: ongeldige naam"},
      {"category missing", with("c4.jpg", "category", gone), "c4.jpg: ongeldige naam"},
      {"name not text", with("c5.jpg", "new_name", 5), "c5.jpg: ongeldige naam"},
      {"no source", with("s1.jpg", "src_path", gone), "s1.jpg: bronpad ontbreekt"},
      {"source not text", with("s2.jpg", "src_path", json::array()), "s2.jpg: bronpad ontbreekt"},
      {"not an object", json("a.jpg"), "foto 12: ongeldig item"},
      {"null item", json(nullptr), "foto 13: ongeldig item"},
      // Line breaks and control characters, wherever the page puts them.
      {"line feed", with("k1.jpg", "new_name", "a\nb.jpg"), "k1.jpg: " + kControl},
      {"carriage return", with("k2.jpg", "new_name", "a\rb.jpg"), "k2.jpg: " + kControl},
      {"tab", with("k3.jpg", "new_name", "a\tb.jpg"), "k3.jpg: " + kControl},
      {"line separator", with("k4.jpg", "new_name", "a\u2028b.jpg"), "k4.jpg: " + kControl},
      {"C1 next line", with("k5.jpg", "new_name", "a\u0085b.jpg"), "k5.jpg: " + kControl},
      {"right-to-left override", with("k6.jpg", "new_name", "foto\u202Egpj.exe"),
       "k6.jpg: " + kControl},
      {"in the category", with("k7.jpg", "category", "Feest\n"), "k7.jpg: " + kControl},
      // Not shown: the log line would break at it.
      {"in the file name", with("k8.jpg", "filename", "k8\n.jpg"), "foto 21: " + kControl},
  };
  json items = json::array();
  for (const auto& b : bad) items.push_back(b.item);
  items.push_back(item("goed.jpg", "Familie", "Goed.jpg"));
  // 21 bad items and one good one make 22, the total in each progress line.
  const std::size_t total = items.size();
  filing->_do_move(items);
  auto seen = drain();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].what);
    // `seen[0]` is the start line, and each item adds two events. For i = 11 the error is at 23
    // and the progress at 24, reading "progress 12/22 12/22". A failed item's label lacks the word
    // "verplaatst".
    ASSERT_EQ(seen[1 + 2 * i], "error: Fout bij verplaatsen " + bad[i].message);
    EXPECT_EQ(seen[2 + 2 * i], fmt::format("progress {}/{} {}/{}", i + 1, total, i + 1, total));
  }
  EXPECT_EQ(seen.back(), "success: Klaar! 1 foto's verwerkt, 0 tokens gebruikt.");
  // Nothing left the inbox but the good one, and nothing landed outside out/Familie.
  std::vector<std::string> landed;
  // Walks the whole scratch directory, not just the target folder, so a name such as
  // "../../uit.jpg" that escaped would show up as an unexpected file. `generic_string` gives
  // forward slashes on every system.
  for (const auto& e : fs::recursive_directory_iterator(d.path()))
    if (e.is_regular_file()) landed.push_back(fs::relative(e.path(), d.path()).generic_string());
  std::sort(landed.begin(), landed.end());
  std::vector<std::string> expected = {"out/Familie/Goed.jpg", "settings/history.json",
                                       "settings/undo.json"};
  // 19 files for 21 bad items: the bare string and the null never had a photo on disk.
  for (const char* f : {"c4", "c5", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "s1", "s2", "k1",
                        "k2", "k3", "k4", "k5", "k6", "k7", "k8"})
    expected.push_back(std::string("in/inbox/") + f + ".jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(landed, expected);
  EXPECT_EQ(journal().size(), 1u);
}

#ifndef _WIN32  // making a symbolic link needs a right that Windows users seldom hold
// A symbolic link in the inbox is not moved: from its new folder a relative one would point
// nowhere, and the photo it names was never in the inbox.
TEST_F(FilingTest, ALinkInTheInboxStaysWhereItIs) {
  write_file(d / "X/secret.jpg", "elders");
  json link = item("rel.jpg", "Familie", "Rel.jpg");
  // `item` has made a real file; it gives way to a link of the same name, so the item itself is
  // valid in every other respect.
  fs::remove(link["src_path"].get<std::string>());
  fs::create_symlink("../../X/secret.jpg", link["src_path"].get<std::string>());
  filing->_do_move(json::array({link, item("a.jpg", "Familie", "A.jpg")}));
  const auto seen = drain();
  EXPECT_EQ(seen[1], "error: Fout bij verplaatsen rel.jpg: " + std::string(kLinkLeftOut));
  EXPECT_EQ(fs::read_symlink(d / "in/inbox/rel.jpg"), "../../X/secret.jpg");
  // Reading follows the link, so this shows that the photo it names is untouched as well.
  EXPECT_EQ(read_file(d / "in/inbox/rel.jpg"), "elders");
  EXPECT_FALSE(exists(d / "out/Familie/Rel.jpg"));
  EXPECT_EQ(read_file(d / "out/Familie/A.jpg"), "foto a.jpg");
  EXPECT_EQ(register_names, (std::set<std::string>{"a.jpg", "ouder.jpg"}));
}
#endif

// Three ways to fail beside one success: a target taken earlier in the same batch, a target that
// was the user's, and a source that is gone. The first photo to claim a name keeps it, and nothing
// is overwritten or renamed to make room.
TEST_F(FilingTest, TakenTargetsAndMissingSourcesFailOneItemEach) {
  write_file(d / "out/Familie/Bezet.jpg", "van de gebruiker");
  json missing = item("weg.jpg", "Familie", "Weg.jpg");
  fs::remove(missing["src_path"].get<std::string>());
  json items =
      json::array({item("a.jpg", "Familie", "Zelfde.jpg"), item("b.jpg", "Familie", "Zelfde.jpg"),
                   item("c.jpg", "Familie", "Bezet.jpg"), missing});
  filing->_do_move(items);
  auto seen = drain();
  // Index 3 is the second item's log line: the start line, then two events for a.jpg.
  EXPECT_EQ(seen[3], "error: Fout bij verplaatsen b.jpg: bestand bestaat al: " +
                         native("Familie/Zelfde.jpg"));
  EXPECT_EQ(seen[4], "progress 2/4 2/4");
  EXPECT_NE(seen[5].find("Fout bij verplaatsen c.jpg: bestand bestaat al: " +
                         native("Familie/Bezet.jpg")),
            std::string::npos);
  EXPECT_EQ(seen[7], "error: Fout bij verplaatsen weg.jpg: niet gevonden: inbox/weg.jpg");
  EXPECT_EQ(read_file(d / "out/Familie/Zelfde.jpg"), "foto a.jpg");
  EXPECT_EQ(read_file(d / "out/Familie/Bezet.jpg"), "van de gebruiker");
  EXPECT_EQ(read_file(d / "in/inbox/b.jpg"), "foto b.jpg");
  EXPECT_EQ(journal().size(), 1u);
  // Only the moved photo is registered, so the three that failed are not taken for processed ones.
  EXPECT_EQ(register_names, (std::set<std::string>{"a.jpg", "ouder.jpg"}));
  EXPECT_EQ(failed, 3);
}

// Several levels of absent folders are created in one go. Where the parent is a regular file, no
// folder can be made below it, and only that item fails.
TEST_F(FilingTest, DestinationCreatedWithParentsOrTheItemFails) {
  json deep = item("a.jpg", "Familie", "A.jpg");
  deep["parent_folder"] = d / "nieuw/diep";
  json blocked = item("b.jpg", "Familie", "B.jpg");
  write_file(d / "bestand", "x");
  blocked["parent_folder"] = d / "bestand";
  filing->_do_move(json::array({deep, blocked}));
  EXPECT_EQ(read_file(d / "nieuw/diep/Familie/A.jpg"), "foto a.jpg");
  auto seen = drain();
  EXPECT_EQ(seen[3],
            "error: Fout bij verplaatsen b.jpg: is geen map: " + short_path(d / "bestand"));
  EXPECT_EQ(read_file(d / "in/inbox/b.jpg"), "foto b.jpg");
}

TEST_F(FilingTest, UnwritableDestinationThroughTheSeam) {
  // Only making the Natuur folder is refused. The second item needs another folder and must still
  // arrive.
  rule([](FileStep op, const std::string& p, const std::string&) {
    return op == FileStep::make_folder && p.ends_with("Natuur") ? FileError::no_permission
                                                                : FileError::none;
  });
  filing->_do_move(
      json::array({item("a.jpg", "Natuur", "A.jpg"), item("b.jpg", "Feest", "B.jpg")}));
  auto seen = drain();
  EXPECT_EQ(seen[1], "error: Fout bij verplaatsen a.jpg: geen toestemming: out/Natuur");
  EXPECT_EQ(read_file(d / "out/Feest/B.jpg"), "foto b.jpg");
  EXPECT_EQ(processed, 1);
}

// The item is built before the switch, so the month folder can only appear if the destination is
// worked out during the move. The log line keeps to category and name and leaves the month folder
// out.
TEST_F(FilingTest, DestinationComputedAtMoveTime) {
  json it = item("a.jpg", "Familie", "A.jpg");
  subfolders = true;  // switched on after the names were given
  filing->_do_move(json::array({it}));
  EXPECT_EQ(read_file(d / "out/Familie/2023-07/A.jpg"), "foto a.jpg");
  EXPECT_EQ(drain()[1], "accent: Verplaatst: a.jpg \u2192 Familie/A.jpg");
}

// Without a parent folder, the category goes beside the inbox: in/inbox/a.jpg leads to in/Familie.
// Without a file name, the register takes the last part of the source path.
TEST_F(FilingTest, MissingParentFolderFallsBackToTheInboxParent) {
  json it = item("a.jpg", "Familie", "A.jpg");
  it.erase("parent_folder");
  it.erase("filename");
  filing->_do_move(json::array({it}));
  EXPECT_EQ(read_file(d / "in/Familie/A.jpg"), "foto a.jpg");
  EXPECT_TRUE(register_names.contains("a.jpg"));
}

// A batch that moved nothing must not replace the journal of the one before, or that earlier batch
// could no longer be undone. The undo at the end proves that it still can.
TEST_F(FilingTest, AllMovesFailingKeepsThePreviousJournal) {
  filing->_do_move(json::array({item("oud.jpg", "Familie", "Oud.jpg")}));
  const std::string before = read_file(undo_path);
  json failing = item("a.jpg", "Familie", "A.jpg");
  fs::remove(failing["src_path"].get<std::string>());
  // The first batch wrote the register too, so the count starts afresh here.
  register_writes = 0;
  filing->_do_move(json::array({failing}));
  EXPECT_EQ(register_writes, 0);
  EXPECT_EQ(read_file(undo_path), before);
  EXPECT_FALSE(exists(filing->journal_path()));
  // The statistics do follow the latest batch: the 1 of the first has become 0.
  EXPECT_EQ(processed, 0);
  drain();
  filing->undo();
  EXPECT_EQ(read_file(d / "in/inbox/oud.jpg"), "foto oud.jpg");
  EXPECT_FALSE(exists(undo_path));
}

TEST_F(FilingTest, StopFinishesThePhotoInHandAndWritesTheJournal) {
  std::stop_source stop;
  int moves = 0;
  rule([&](FileStep op, const std::string& p, const std::string&) {
    // Counts only renames that start from the inbox; other renames leave `moves` alone because the
    // conditions are tested from left to right. The stop comes while the second photo is being
    // moved, and the rule still lets that rename go ahead. Photos 0 and 1 therefore arrive, and
    // photo 2 stays.
    if (op == FileStep::rename_noreplace && p.find("/in/inbox/") != std::string::npos &&
        ++moves == 2)
      stop.request_stop();
    return FileError::none;
  });
  json items = json::array();
  for (int i = 0; i < 5; ++i)
    items.push_back(item(fmt::format("{}.jpg", i), "Overig", fmt::format("n{}.jpg", i)));
  filing->_do_move(items, stop.get_token());
  EXPECT_EQ(processed, 2);
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_TRUE(exists(d / "out/Overig/n1.jpg"));
  EXPECT_TRUE(exists(d / "in/inbox/2.jpg"));
}

// ---- undo

TEST_F(FilingTest, UndoWithoutJournal) {
  // With no journal to read, the undo ends after the one error, without a closing success line.
  filing->undo();
  EXPECT_EQ(drain(), std::vector<std::string>{
                         "error: Kan undo-gegevens niet lezen: niet gevonden: " + undo_path});
}

// A journal that cannot be read is kept byte for byte, as it may be the only record of where the
// photos went. The bad text has a lone 0xE9 byte, which is not valid UTF-8; the last case is a
// byte order mark before otherwise valid JSON.
TEST_F(FilingTest, UndoOfADamagedJournalLeavesItInPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[{\"original\": ", "Geen geldige JSON: "},
      {"", "Geen geldige JSON: "},
      {"[\"caf\xe9\"]", "Geen geldige UTF-8-tekst: "},
      {"\xef\xbb\xbf[]", "Onverwacht byte-order-teken aan het begin: "},
  };
  for (const auto& [damaged, reason] : cases) {
    SCOPED_TRACE(damaged);
    write_file(undo_path, damaged);
    filing->undo();
    EXPECT_EQ(drain(), std::vector<std::string>{"error: Kan undo-gegevens niet lezen: " + reason +
                                                undo_path});
    EXPECT_EQ(read_file(undo_path), damaged);
  }
}

// Undo goes through the entries in batch order and carries on past a lost photo. It takes the
// names of the photos it put back out of the current register: a.jpg and c.jpg go, b.jpg stays
// because its photo was not restored, and later.jpg, added after the batch, survives.
TEST_F(FilingTest, UndoPutsBackRecreatesInboxAndForgetsNames) {
  filing->_do_move(json::array({item("a.jpg", "Familie", "A.jpg"), item("b.jpg", "Natuur", "B.jpg"),
                                item("c.jpg", "Natuur", "C.jpg")}));
  fs::remove_all(d / "in/inbox");      // the inbox folder deleted since
  fs::remove(d / "out/Natuur/B.jpg");  // and one photo
  register_names.insert("later.jpg");
  drain();
  filing->undo();
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "accent: Teruggeplaatst: " + filed("out/Familie/A.jpg") + " \u2192 " +
                             (d / "in/inbox/a.jpg"),
                         "error: Fout bij terugzetten " + filed("out/Natuur/B.jpg") +
                             ": niet gevonden: " + native("Natuur/B.jpg"),
                         "accent: Teruggeplaatst: " + filed("out/Natuur/C.jpg") + " \u2192 " +
                             (d / "in/inbox/c.jpg"),
                         "success: Ongedaan gemaakt: 2 bestand(en) teruggeplaatst.",
                     }));
  EXPECT_EQ(read_file(d / "in/inbox/a.jpg"), "foto a.jpg");
  EXPECT_EQ(read_file(d / "in/inbox/c.jpg"), "foto c.jpg");
  // The journal ends even though one photo could not be put back.
  EXPECT_FALSE(exists(undo_path));
  EXPECT_EQ(register_names, (std::set<std::string>{"b.jpg", "later.jpg", "ouder.jpg"}));
}

// A folder goes only if the batch made it and it is empty by then. Familie meets both conditions,
// with its month folder. Natuur was there before, and its month folder, though made by the batch,
// now holds a later photo.
TEST_F(FilingTest, UndoRemovesOnlyTheEmptyFoldersTheBatchMade) {
  write_file(d / "out/Natuur/eigen.jpg", "van de gebruiker");
  subfolders = true;
  filing->_do_move(json::array({item("a.jpg", "Familie", "A.jpg"), item("b.jpg", "Natuur", "B.jpg"),
                                item("c.jpg", "Natuur", "C.jpg")}));
  write_file(d / "out/Natuur/2023-07/later.jpg", "later gekomen");
  filing->undo();
  EXPECT_FALSE(exists(d / "out/Familie"));
  EXPECT_TRUE(exists(d / "out/Natuur/eigen.jpg"));
  EXPECT_TRUE(exists(d / "out/Natuur/2023-07/later.jpg"));
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"})
    EXPECT_TRUE(exists(d / (std::string("in/inbox/") + f))) << f;
}

TEST_F(FilingTest, UndoOfOnlyLostPhotosStillEndsTheJournal) {
  filing->_do_move(json::array({item("a.jpg", "Familie", "A.jpg")}));
  fs::remove(d / "out/Familie/A.jpg");
  // Reset after the batch's own write, so the 0 below means that an undo which restored nothing
  // leaves the register alone.
  register_writes = 0;
  drain();
  filing->undo();
  auto seen = drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("error: Fout bij terugzetten " + filed("out/Familie/A.jpg")));
  EXPECT_EQ(seen[1], "success: Ongedaan gemaakt: 0 bestand(en) teruggeplaatst.");
  EXPECT_FALSE(exists(undo_path));
  EXPECT_EQ(register_writes, 0);
}

TEST_F(FilingTest, UndoSkipsMalformedEntriesAndNeverReplaces) {
  write_file(d / "out/x.jpg", "verplaatst");
  write_file(d / "in/x.jpg", "nieuw aan de beurt");
  write_file(d / "out/y.jpg", "verplaatst y");
  // None of these five entries has usable text for both paths. They are passed over without a log
  // line, which is why three events remain: an error for x, a restore for y and the summary.
  json entries = json::parse(R"([1, {"original": ""}, {"new": "/a"}, {"original": 3, "new": "/b"},
    {"original": "", "new": "/c"}])");
  entries.push_back({{"original", d / "in/x.jpg"}, {"new", d / "out/x.jpg"}});
  entries.push_back({{"original", d / "in/y.jpg"}, {"new", d / "out/y.jpg"}});
  write_file(undo_path, entries.dump());
  filing->undo();
  auto seen = drain();
  ASSERT_EQ(seen.size(), 3u);
  // Something new stands where x.jpg came from, so the moved photo stays in out and neither file
  // is lost.
  EXPECT_TRUE(seen[0].starts_with("error: Fout bij terugzetten " + (d / "out/x.jpg") +
                                  ": bestand bestaat al: in/x.jpg"));
  EXPECT_EQ(seen[2], "success: Ongedaan gemaakt: 1 bestand(en) teruggeplaatst.");
  EXPECT_EQ(read_file(d / "in/x.jpg"), "nieuw aan de beurt");
  EXPECT_EQ(read_file(d / "out/x.jpg"), "verplaatst");
  EXPECT_EQ(read_file(d / "in/y.jpg"), "verplaatst y");
}

// Valid JSON that is not a list counts as a journal without entries and is removed, unlike text
// that cannot be parsed, which stays in place.
TEST_F(FilingTest, UndoOfANonArrayJournalRestoresNothing) {
  write_file(undo_path, R"({"original": "/a", "new": "/b"})");
  filing->undo();
  EXPECT_EQ(drain(),
            std::vector<std::string>{"success: Ongedaan gemaakt: 0 bestand(en) teruggeplaatst."});
  EXPECT_FALSE(exists(undo_path));
}

TEST_F(FilingTest, ClosingDuringUndoKeepsTheRestUndoable) {
  filing->_do_move(
      json::array({item("a.jpg", "Familie", "A.jpg"), item("b.jpg", "Familie", "B.jpg"),
                   item("c.jpg", "Familie", "C.jpg")}));
  const json before = journal();
  rule([&](FileStep op, const std::string&, const std::string&) {
    // Called from within the undo's own rename, on the same thread, so waiting for the undo to end
    // could not succeed; a limit of zero lets `close` return at once. The rename still goes ahead,
    // which makes a.jpg the one photo restored.
    if (op == FileStep::rename_noreplace) filing->close(std::chrono::milliseconds(0));
    return FileError::none;
  });
  drain();
  filing->undo();
  EXPECT_EQ(drain().back(), "success: Ongedaan gemaakt: 1 bestand(en) teruggeplaatst.");
  EXPECT_EQ(read_file(d / "in/inbox/a.jpg"), "foto a.jpg");
  // The rest stays undoable, and the folders the batch made go with it.
  json rest = json::array({before[1], before[2]});
  // The folder list stood on the entry that has just been undone. It passes to the first remaining
  // entry, so a later undo can still clear those folders.
  rest[0]["folders"] = before[0]["folders"];
  EXPECT_EQ(journal().dump(), rest.dump());
  EXPECT_EQ(register_names, (std::set<std::string>{"b.jpg", "c.jpg", "ouder.jpg"}));
}

using FilingCloseConcurrency = FilingTest;
// The rule holds a.jpg inside its rename on the batch thread while the test thread closes the
// Filing with a limit of 100 ms. `close` has to return with the photo still held, and the batch
// must then finish that photo and start no other.
TEST_F(FilingCloseConcurrency, WaitsForThePhotoInHandOnlySoLong) {
  // The photo stays in hand until the test lets it go, after close has returned; the bound
  // only keeps a close that waits for it without limit from hanging the test.
  testing::StartLine in_hand(1), let_go(1);
  std::atomic<bool> let_go_in_time{false};
  rule([&](FileStep op, const std::string& p, const std::string&) {
    if (op == FileStep::rename_noreplace && p.ends_with("a.jpg")) {
      in_hand.count_down();
      // True if the test released the photo within ten seconds. Had `close` waited for the photo,
      // the release would come too late and this would be false.
      let_go_in_time = let_go.wait_for(std::chrono::seconds(10));
    }
    return FileError::none;
  });
  json items = json::array({item("a.jpg", "Familie", "A.jpg"), item("b.jpg", "Familie", "B.jpg")});
  // The ticket is taken before the thread starts, so the batch has its place in the queue whenever
  // the thread gets to run.
  auto ticket = filing->turns().take();
  std::jthread batch([&] {
    filing->turns().wait(ticket);
    filing->_do_move(items);
    filing->turns().finish();
  });
  // Closed only once the photo is really in hand: earlier, the batch may not have begun at all.
  in_hand.wait();
  filing->close(std::chrono::milliseconds(100));
  let_go.count_down();
  // The journal and the folders are settled only once the batch thread has ended, so the checks
  // wait for it.
  batch.join();
  EXPECT_TRUE(let_go_in_time.load()) << "close waited for the photo in hand past its limit";
  // The photo in hand was finished and journalled; the next one never started.
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_TRUE(exists(d / "out/Familie/A.jpg"));
  EXPECT_TRUE(exists(d / "in/inbox/b.jpg"));
}

// The minus sign must not count as a digit, or -999 would get a dot. The lowest value has no
// positive counterpart in the same type, so simply negating it would overflow.
TEST(FormatIntNl, GroupsOfThree) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1.000"},
      {1234567, "1.234.567"},
      {-1234, "-1.234"},
      {-999, "-999"},
      {std::numeric_limits<long long>::min(), "-9.223.372.036.854.775.808"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_int_nl(n), text) << n;
}

// ---- turns

TEST(FilingConcurrency, TurnsRunOneAtATimeInTicketOrder) {
  TurnQueue turns;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::vector<TurnQueue::Ticket> tickets;
  // Tickets are handed out here on one thread, which fixes the order before any waiter exists.
  for (int i = 0; i < 6; ++i) tickets.push_back(turns.take());
  std::vector<std::jthread> threads;
  for (int i = 5; i >= 0; --i) {  // started in reverse: the tickets decide
    threads.emplace_back([&, i] {
      ASSERT_TRUE(turns.wait(tickets[i]));
      // `fetch_add` returns the value before the addition, so anything but 0 means that another
      // turn was still running.
      EXPECT_EQ(inside.fetch_add(1), 0);
      // The vector has no lock of its own: it relies on the turns to keep the threads apart.
      order.push_back(i);
      // Keeps each turn open a little longer, so that overlapping turns would be noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside.fetch_sub(1);
      turns.finish();
    });
  }
  // Destroying a `std::jthread` joins it, so all six turns are over before `order` is read.
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The deadline is already due, so the queue has to be idle now, not merely soon.
  EXPECT_TRUE(turns.wait_idle(std::chrono::steady_clock::now()));
}

TEST(FilingConcurrency, AGivenUpTurnDoesNotHoldUpTheNext) {
  TurnQueue turns;
  // Declarators in one declaration are initialised from left to right, so the tickets follow the
  // order of the names.
  auto first = turns.take(), second = turns.take(), third = turns.take();
  ASSERT_TRUE(turns.wait(first));
  std::atomic<bool> third_ran{false};
  // Given up while the first turn is still running, so the queue has to remember it and pass over
  // it later.
  turns.abandon(second);  // a batch whose thread never ran
  std::jthread waiter_third([&] {
    ASSERT_TRUE(turns.wait(third));
    third_ran = true;
    turns.finish();
  });
  // Giving up the second ticket must not let the third in early: the first still has its turn.
  EXPECT_FALSE(third_ran.load());
  // The turn now passes over the second ticket to the third; without that, the join below would
  // never return.
  turns.finish();
  waiter_third.join();
  EXPECT_TRUE(third_ran.load());
  EXPECT_TRUE(turns.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
}

TEST(FilingConcurrency, ClosingEndsTheWaitsWhoseTurnHasNotCome) {
  TurnQueue turns;
  auto first = turns.take(), second = turns.take(), third = turns.take();
  ASSERT_TRUE(turns.wait(first));
  // Whether this thread starts waiting before or after the close, the answer is the same: false.
  std::jthread waiter_second([&] { EXPECT_FALSE(turns.wait(second)); });
  turns.close();
  waiter_second.join();
  EXPECT_FALSE(turns.wait(third));
  // The first had its turn before the close and still ends it in the normal way. The refused
  // tickets call neither `finish` nor `abandon`, and yet the queue is idle straight afterwards.
  turns.finish();
  EXPECT_TRUE(turns.wait_idle(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace mirelune
