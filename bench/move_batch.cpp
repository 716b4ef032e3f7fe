// A 1,000-photo move batch on one disk, with its write-ahead record, against the batch as it was
// before the record (the undo journal and the register rewritten after the first move, then every
// 100 moves or every second, and at the end). Both run on the same file seam and the same
// folders; rounds alternate which goes first, and each pair's ratio is reported.
//   bench/move_batch.sh [BUILD_DIR] [-- --photos DIR --rounds N --dir SCRATCH]
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/event_hub.hpp"
#include "common/json_file.hpp"
#include "filing/move_batch.hpp"
#include "library/processed_register.hpp"
#include "platform/file_moves.hpp"

namespace fs = std::filesystem;
using namespace mirelune;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 1000;
const char* const kCategories[] = {"Familie", "Natuur", "Feest", "Vakantie", "Overig"};

struct Setup {
  std::string root;
  std::string undo_path() const { return root + "/settings/undo.json"; }
  std::string processed_path() const { return root + "/processed.json"; }
};

// The inbox: every photo of the set linked in again and again (a rename within one disk costs
// the same for any file), plus a previous journal and register.
Setup prepare(const std::string& scratch, const std::vector<fs::path>& photos, int round) {
  Setup s{fmt::format("{}/round{}", scratch, round)};
  fs::remove_all(s.root);
  fs::create_directories(s.root + "/in/inbox");
  for (int i = 0; i < kPhotos; ++i)
    fs::create_hard_link(photos[i % photos.size()],
                         fmt::format("{}/in/inbox/p{:04}.jpg", s.root, i));
  save_json_file(*system_file_system(), s.undo_path(),
                 json::array({{{"original", "/a"}, {"new", "/b"}}}));
  _save_processed_names(*system_file_system(), s.processed_path(), {"oud.jpg"});
  return s;
}

json items_of(const Setup& s) {
  json items = json::array();
  for (int i = 0; i < kPhotos; ++i) {
    json it = json::object();
    it["filename"] = fmt::format("p{:04}.jpg", i);
    it["src_path"] = fmt::format("{}/in/inbox/p{:04}.jpg", s.root, i);
    it["parent_folder"] = s.root + "/out";
    it["category"] = kCategories[i % 5];
    it["new_name"] = fmt::format("n{:04}.jpg", i);
    it["tokens_used"] = 100;
    items.push_back(std::move(it));
  }
  return items;
}

// The batch before the write-ahead record, step for step.
void reference_batch(const Setup& s, const json& items, EventHub& events) {
  FileSystem& fsys = *system_file_system();
  const std::size_t total = items.size();
  events.push("progress", progress_payload(0, total, "Foto's verplaatsen...", ProgressPhase::move));
  json journal = json::array();
  std::set<std::string> moved;
  std::size_t unflushed = 0;
  bool flushed_once = false;
  auto last_flush = Clock::now();
  auto flush = [&] {
    if (unflushed == 0) return;
    save_json_file(*system_file_system(), s.undo_path(), journal);
    auto names = _load_processed_names(*system_file_system(), s.processed_path());
    names.insert(moved.begin(), moved.end());
    _save_processed_names(*system_file_system(), s.processed_path(), names);
    unflushed = 0;
    flushed_once = true;
    last_flush = Clock::now();
  };
  for (std::size_t i = 1; i <= total; ++i) {
    const json& item = items[i - 1];
    const std::string src = item["src_path"], category = item["category"],
                      new_name = item["new_name"];
    const std::string dest_dir = item["parent_folder"].get<std::string>() + "/" + category;
    const std::string target = join_path(dest_dir, new_name);
    auto ok = make_dirs(fsys, dest_dir);
    if (ok) ok = move_file(fsys, src, target);
    if (!ok) {
      events.log("Fout bij verplaatsen", "error");
      continue;
    }
    journal.push_back({{"original", src}, {"new", target}});
    moved.insert(item["filename"].get<std::string>());
    ++unflushed;
    events.log(fmt::format("Verplaatst: {} \u2192 {}/{}", item["filename"].get<std::string>(),
                           category, new_name),
               "accent");
    events.push("progress", progress_payload(i, total, fmt::format("{}/{} verplaatst", i, total),
                                             ProgressPhase::move));
    if (!flushed_once || unflushed >= 100 || Clock::now() - last_flush >= std::chrono::seconds(1))
      flush();
  }
  flush();
}

void recorded_batch(const Setup& s, const json& items, EventHub& events) {
  FilingDeps deps;
  deps.fs = system_file_system();
  deps.events = &events;
  deps.compute_dest_dir = [](const std::string& parent, const std::string& category,
                             const std::string&) { return parent + "/" + category; };
  deps.undo_path = s.undo_path();
  const std::string processed = s.processed_path();
  deps.load_processed = [processed] {
    return _load_processed_names(*system_file_system(), processed);
  };
  deps.save_processed = [processed](const std::set<std::string>& names) {
    _save_processed_names(*system_file_system(), processed, names);
  };
  Filing filing(std::move(deps));
  filing._do_move(items);
}

double run_once(bool recorded, const std::string& scratch, const std::vector<fs::path>& photos,
                int round) {
  Setup s = prepare(scratch, photos, round);
  json items = items_of(s);
  EventHub events;
  // Settle the links' metadata first, so neither side pays for the other's set-up.
  ::sync();
  auto start = Clock::now();
  if (recorded)
    recorded_batch(s, items, events);
  else
    reference_batch(s, items, events);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto journal = read_json_file(*system_file_system(), s.undo_path());
  if (!journal || journal->size() != kPhotos)
    std::fprintf(stderr, "round %d: the %s batch journalled %zu moves\n", round,
                 recorded ? "recorded" : "reference", journal ? journal->size() : 0);
  fs::remove_all(s.root);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string photos_dir = "bench/out/move-photos", scratch;
  int rounds = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--photos") photos_dir = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") scratch = argv[i + 1];
  }
  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(photos_dir))
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) {
    std::fprintf(stderr, "no photos in %s\n", photos_dir.c_str());
    return 1;
  }
  // On the photos' own disk, so the inbox links can be made.
  if (scratch.empty()) scratch = fs::path(photos_dir).parent_path().string() + "/move-scratch";
  fs::create_directories(scratch);
  std::vector<double> ref, rec, ratio;
  run_once(false, scratch, photos, -1);  // warm-up, not counted
  for (int r = 0; r < rounds; ++r) {
    // ABBA: each side goes first half of the time.
    bool recorded_first = r % 2 == 1;
    double a = run_once(recorded_first, scratch, photos, r);
    double b = run_once(!recorded_first, scratch, photos, r);
    double rf = recorded_first ? b : a, rc = recorded_first ? a : b;
    ref.push_back(rf);
    rec.push_back(rc);
    ratio.push_back(rc / rf);
    std::printf("round %2d: reference %7.1f ms, with record %7.1f ms (%+.1f %%)\n", r, rf, rc,
                (rc / rf - 1) * 100);
  }
  fs::remove_all(scratch);
  std::printf(
      "\n%d photos a batch, %d interleaved pairs, one disk:\n"
      "  reference (journal every 100 moves): median %.1f ms, %.3f ms per move\n"
      "  with write-ahead record:             median %.1f ms, %.3f ms per move\n"
      "  median pair ratio: %+.1f %% (limit +25 %%)\n",
      kPhotos, rounds, median(ref), median(ref) / kPhotos, median(rec), median(rec) / kPhotos,
      (median(ratio) - 1) * 100);
  return median(ratio) <= 1.25 ? 0 : 2;
}
