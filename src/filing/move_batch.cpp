#include "filing/move_batch.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/counted.hpp"
#include "common/file_error_text.hpp"
#include "common/image_files.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "filing/move_journal.hpp"
#include "filing/review_source.hpp"
#include "platform/file_moves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirelune {
namespace {

const std::string* text_field(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Whole number; missing, null or not a number counts 0.
long long tokens_of(const json& item) {
  auto it = item.find("tokens_used");
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(v);
  }
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  return 0;
}

// The name in messages: the item's file name, else that of its path, else its position. A
// name with a line break would break the log's line, so it too is given by position.
std::string display_name(const json& item, std::size_t i) {
  if (item.is_object()) {
    if (auto f = text_field(item, "filename"); f && !f->empty())
      return has_control_character(*f) ? fmt::format("foto {}", i) : *f;
    if (auto s = text_field(item, "src_path"); s && !path_basename(*s).empty())
      return has_control_character(*s) ? fmt::format("foto {}", i) : path_basename(*s);
  }
  return fmt::format("foto {}", i);
}

// The folders in `created` that hold `path`, taken out of it.
std::vector<std::string> take_folders_of(std::vector<std::string>& created,
                                         const std::string& path) {
  std::vector<std::string> mine, rest;
  for (auto& f : created) {
    (path_inside(path, f) ? mine : rest).push_back(std::move(f));
  }
  created = std::move(rest);
  return mine;
}

// Removes the folders, innermost first, as long as they are empty.
void remove_empty_folders(FileSystem& fs, std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& f : folders) fs.remove_folder(f);
}

// A folder the batch made that still holds a photo yet to be put back goes with that photo's
// entry, so undo removes it once it is empty.
void hand_folders_over(json& entries, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    for (auto& entry : entries) {
      const std::string* moved = text_field(entry, "new");
      if (!moved || !path_inside(*moved, f)) continue;
      json& list = entry["folders"];
      if (!list.is_array()) list = json::array();
      list.push_back(f);
      break;
    }
  }
}

// What recovery found for the move that a crash interrupted.
struct InHand {
  bool done = false;
  bool duplicate_removed = false;
  bool temp_removed = false;
};

// The move a crash cut off: settled from what stands on disk. A source is removed only when the
// target holds the same bytes, and our temporary copy only while a whole copy exists elsewhere.
InHand settle_in_hand(FileSystem& fs, const std::string& from, const std::string& to,
                      const std::string& temp) {
  InHand r;
  const bool source = is_regular_file(fs, from);
  const bool target = is_regular_file(fs, to);
  if (path_exists(fs, temp)) {
    bool second_copy = source || (target && same_content(fs, temp, to).value_or(false));
    if (second_copy && fs.remove_file(temp) == FileError::none) r.temp_removed = true;
  }
  if (source && target) {
    // Published but not yet removed at its source: finish the move. A different file at the
    // target was there before: this photo never moved.
    if (same_content(fs, from, to).value_or(false) && fs.remove_file(from) == FileError::none) {
      r.done = true;
      r.duplicate_removed = true;
    }
  } else if (!source && target) {
    r.done = true;
  }
  return r;
}

}  // namespace

std::string format_int_nl(long long value) {
  // Through unsigned so that the most negative value has digits too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

TurnQueue::Ticket TurnQueue::take() {
  std::lock_guard lock(m_mutex);
  return m_next++;
}

bool TurnQueue::wait(Ticket ticket) {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return m_serving == ticket || m_closed; });
  if (m_serving == ticket) return true;
  m_abandoned.insert(ticket);
  skip_abandoned();
  m_cv.notify_all();
  return false;
}

void TurnQueue::abandon(Ticket ticket) {
  std::lock_guard lock(m_mutex);
  m_abandoned.insert(ticket);
  skip_abandoned();
  m_cv.notify_all();
}

void TurnQueue::close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_cv.notify_all();
}

void TurnQueue::finish() {
  std::lock_guard lock(m_mutex);
  ++m_serving;
  skip_abandoned();
  m_cv.notify_all();
}

bool TurnQueue::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_until(lock, deadline, [&] { return m_serving == m_next; });
}

void TurnQueue::skip_abandoned() {
  while (m_abandoned.erase(m_serving) > 0) ++m_serving;
}

Filing::Filing(FilingDeps deps)
    : m_deps(std::move(deps)),
      m_history(std::make_unique<BatchHistory>(
          *m_deps.fs, join_path(path_dirname(m_deps.undo_path), "history.json"))) {}

std::size_t Filing::history_keep() const {
  std::size_t keep = m_deps.history_batches ? m_deps.history_batches() : 0;
  return keep == 0 ? kDefaultHistoryBatches : keep;
}

void Filing::open_history() {
  if (m_history->opened()) return;
  BatchHistory::Opened opened = m_history->open();
  if (!opened.problem.empty())
    m_deps.events->log(fmt::format("Geschiedenis {} ({}); er wordt een nieuwe begonnen.",
                                   short_path(m_history->path()), opened.problem),
                       "error");
  m_history_missing = !opened.existed || !opened.problem.empty();
}

void Filing::start_history() {
  if (!m_history_missing) return;
  // The journal of a batch from before the history existed becomes its first record, unless a
  // recovered batch has just been recorded (it is that journal).
  if (m_history->answer().empty()) {
    FileSystem& fs = *m_deps.fs;
    auto data = read_json_file(fs, m_deps.undo_path);
    HistoryBatch batch;
    batch.id = "undo-json";
    FileStatus st;
    auto when = std::chrono::system_clock::now();
    if (fs.status(m_deps.undo_path, true, st) == FileError::none)
      when = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(st.modified_ns)));
    batch.when = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(when));
    if (data && data->is_array()) {
      for (const json& entry : *data) {
        if (!entry.is_object()) continue;
        const std::string* original = text_field(entry, "original");
        const std::string* moved = text_field(entry, "new");
        if (!original || !moved || original->empty() || moved->empty()) continue;
        HistoryMove m;
        m.original = *original;
        m.now = *moved;
        m.print = photo_fingerprint(fs, *moved).value_or(PhotoFingerprint{});
        if (auto f = entry.find("folders"); f != entry.end() && f->is_array())
          for (const json& folder : *f)
            if (folder.is_string()) m.folders.push_back(folder.get<std::string>());
        batch.moves.push_back(std::move(m));
      }
    }
    if (!batch.moves.empty()) {
      if (m_history->add(std::move(batch), history_keep())) m_history_missing = false;
      return;
    }
  }
  if (m_history->save()) m_history_missing = false;
}

std::string Filing::journal_path() const {
  return join_path(path_dirname(m_deps.undo_path), "moves.journal");
}

bool Filing::_save_undo_data(const json& entries) {
  return save_json_file(*m_deps.fs, m_deps.undo_path, entries);
}

bool Filing::finish_batch(MoveJournal& record, const JournalPlan& plan,
                          const std::vector<bool>& done,
                          const std::vector<std::vector<std::string>>& folders) {
  FileSystem& fs = *m_deps.fs;
  std::vector<std::string> created;
  for (const auto& f : folders) created.insert(created.end(), f.begin(), f.end());
  json entries = json::array();
  std::set<std::string> names;
  for (std::size_t k = 0; k < plan.moves.size(); ++k) {
    if (!done[k]) continue;
    const PlannedMove& m = plan.moves[k];
    json entry = json::object();
    entry["original"] = m.from;
    entry["new"] = m.to;
    // The folders this batch made for it: undo removes them again once they are empty.
    if (auto mine = take_folders_of(created, m.to); !mine.empty()) entry["folders"] = mine;
    entries.push_back(std::move(entry));
    if (!m.name.empty()) names.insert(m.name);
  }
  // Folders made for moves that then failed hold nothing of ours.
  remove_empty_folders(fs, created);
  if (entries.empty()) {
    // Nothing moved: the previous batch's journal stays in force.
    record.end();
    return true;
  }
  if (!_save_undo_data(entries)) {
    // The record stays: the next start or batch tries again, and no batch starts before.
    m_deps.events->log(
        "Fout: het undo-bestand kon niet worden geschreven; de verplaatste foto's blijven "
        "ongedaan te maken zodra dat weer lukt.",
        "error");
    return false;
  }
  HistoryBatch batch;
  batch.id = plan.id;
  batch.when = m_deps.now ? m_deps.now()
                          : fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(
                                                         std::chrono::system_clock::now()));
  for (const json& entry : entries) {
    HistoryMove m;
    m.original = entry["original"].get<std::string>();
    m.now = entry["new"].get<std::string>();
    m.print = photo_fingerprint(fs, m.now).value_or(PhotoFingerprint{});
    if (entry.contains("folders")) m.folders = entry["folders"].get<std::vector<std::string>>();
    batch.moves.push_back(std::move(m));
  }
  if (!m_history->add(std::move(batch), history_keep())) {
    m_deps.events->log(
        "Fout: de geschiedenis kon niet worden bijgewerkt; bij de volgende verwerking of start "
        "wordt het opnieuw geprobeerd.",
        "error");
    return false;
  }
  auto registered = m_deps.load_processed();
  registered.insert(names.begin(), names.end());
  m_deps.save_processed(registered);
  record.end();
  return true;
}

bool Filing::finish_undo(MoveJournal& record, const JournalPlan& plan,
                         const std::vector<bool>& done, const std::vector<bool>& attempted) {
  FileSystem& fs = *m_deps.fs;
  std::set<std::string> names;
  json remaining = json::array();
  std::vector<std::string> folders;
  for (std::size_t k = 0; k < plan.moves.size(); ++k) {
    const PlannedMove& m = plan.moves[k];
    if (done[k]) {
      names.insert(m.name);
      if (auto f = m.entry.find("folders"); f != m.entry.end() && f->is_array())
        for (const auto& folder : *f)
          if (folder.is_string()) folders.push_back(folder.get<std::string>());
    } else if (!attempted[k]) {
      remaining.push_back(m.entry);
    }
  }
  if (!names.empty()) {
    auto registered = m_deps.load_processed();
    for (const auto& n : names) registered.erase(n);
    m_deps.save_processed(registered);
  }
  std::set<std::pair<std::string, std::string>> back;
  for (std::size_t k = 0; k < plan.moves.size(); ++k)
    if (done[k]) back.insert({plan.moves[k].to, plan.moves[k].from});
  if (!m_history->mark_undone({}, back)) return false;
  remove_empty_folders(fs, folders);
  std::erase_if(folders, [&](const std::string& f) { return !path_exists(fs, f); });
  hand_folders_over(remaining, folders);
  if (remaining.empty()) {
    if (FileError err = fs.remove_file(m_deps.undo_path);
        err != FileError::none && err != FileError::not_found && path_exists(fs, m_deps.undo_path))
      return false;
  } else if (!_save_undo_data(remaining)) {
    return false;
  }
  record.end();
  return true;
}

bool Filing::recover() {
  open_history();
  if (!recover_record()) return false;
  start_history();
  return true;
}

namespace {

// What recovery made of the moves of an interrupted record.
struct Settled {
  std::vector<bool> done, attempted;
  std::size_t duplicates = 0, temps = 0;
};

// Each move of the record, settled from its mark and from what stands on disk.
Settled settle_moves(FileSystem& fs, const MoveJournal::Loaded& rec) {
  const JournalPlan& plan = rec.plan;
  const std::size_t n = plan.moves.size();
  Settled s;
  s.done.assign(n, false);
  s.attempted.assign(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const PlannedMove& m = plan.moves[k];
    switch (rec.marks[k]) {
      case MoveMark::done:
        // A power cut can undo the move itself; the disk has the last word.
        s.done[k] = !(is_regular_file(fs, m.from) && !path_exists(fs, m.to));
        s.attempted[k] = true;
        break;
      case MoveMark::failed:
        s.attempted[k] = true;
        break;
      case MoveMark::none: {
        // After a kill only the first unmarked move can have been under way, as marks are
        // written in order; but a power cut can also lose marks that the system had not yet
        // written, and with them a move that was published and whose source's removal was
        // lost too. So every unmarked move is settled from what stands on disk.
        const std::string temp = join_path(path_dirname(m.to), journal_temp_name(plan.id, k));
        InHand r = settle_in_hand(fs, m.from, m.to, temp);
        s.done[k] = s.attempted[k] = r.done;
        s.duplicates += r.duplicate_removed;
        s.temps += r.temp_removed;
        break;
      }
    }
  }
  return s;
}

// The one line that says what recovery did.
void log_recovery(EventHub& events, JournalKind kind, const Settled& s) {
  const auto moved = static_cast<long long>(std::count(s.done.begin(), s.done.end(), true));
  std::string extra;
  if (s.duplicates > 0)
    extra += ", " +
             counted(static_cast<long long>(s.duplicates), "dubbele kopie", "dubbele kopieën") +
             " opgeruimd";
  if (s.temps > 0)
    extra += ", " +
             counted(static_cast<long long>(s.temps), "tijdelijk bestand", "tijdelijke bestanden") +
             " verwijderd";
  if (kind == JournalKind::batch) {
    events.log(fmt::format("Onderbroken verplaatsing hersteld: {} verplaatst en ongedaan te "
                           "maken, de rest staat nog in de inbox{}.",
                           counted(moved, "foto", "foto's"), extra),
               "info");
  } else {
    const auto left = static_cast<std::size_t>(
        std::count_if(s.attempted.begin(), s.attempted.end(), [](bool a) { return !a; }));
    events.log(fmt::format("Onderbroken ongedaan maken hersteld: {} teruggeplaatst, {} nog "
                           "ongedaan te maken{}.",
                           counted(moved, "foto", "foto's"), left, extra),
               "info");
  }
}

}  // namespace

void Filing::remove_stale_temps() {
  FileSystem& fs = *m_deps.fs;
  // A kill while undo.json, the record or the register was being written leaves a temporary
  // file beside it; only batches and undos write those, and never outside their turn.
  std::vector<std::string> own = {journal_path(), m_deps.undo_path, m_history->path()};
  if (m_deps.register_files) {
    auto more = m_deps.register_files();
    own.insert(own.end(), more.begin(), more.end());
  }
  for (const auto& file : own) {
    std::vector<std::string> names;
    if (fs.list_folder(path_dirname(file), names) != FileError::none) continue;
    const std::string prefix = "." + path_basename(file) + ".mirelune-";
    for (const auto& n : names)
      if (n.starts_with(prefix) && n.ends_with(".tmp"))
        fs.remove_file(join_path(path_dirname(file), n));
  }
}

bool Filing::recover_record() {
  FileSystem& fs = *m_deps.fs;
  EventHub& events = *m_deps.events;
  const std::string path = journal_path();
  remove_stale_temps();
  auto loaded = MoveJournal::load(fs, path);
  if (!loaded) {
    // Only a damaged disk spoils a record that was synced before it got its name. Kept aside for
    // a person to look at; nothing is moved on its word.
    const std::string aside = path + ".beschadigd";
    bool kept = fs.rename_replace(path, aside) == FileError::none;
    events.log(fmt::format("Herstelbestand {} ({}){}", short_path(path), loaded.error(),
                           kept ? ", apart gezet als " + path_basename(aside) : ""),
               "error");
    return kept;
  }
  if (!loaded->has_value()) return true;
  const MoveJournal::Loaded& rec = **loaded;
  const JournalPlan& plan = rec.plan;
  const Settled s = settle_moves(fs, rec);
  MoveJournal record(fs, path);
  const bool settled =
      plan.kind == JournalKind::batch  ? finish_batch(record, plan, s.done, rec.folders)
      : plan.kind == JournalKind::undo ? finish_undo(record, plan, s.done, s.attempted)
                                       : finish_history_undo(record, plan, s.done);
  if (!settled) {
    events.log(fmt::format("Herstel na een onderbreking niet gelukt: {} kan niet worden "
                           "bijgewerkt. Er wordt niets verplaatst tot dat lukt.",
                           short_path(m_deps.undo_path)),
               "error");
    return false;
  }
  log_recovery(events, plan.kind, s);
  return true;
}

namespace {

// One item of a batch: its move, or why it cannot be made, known before the first photo leaves.
struct PreparedItem {
  std::string name;
  std::string error;
  std::string category, new_name, dest_dir;
  std::size_t move = 0;  // in the plan, when error is empty
};

// The text fields of an item that its move is made from; null where missing or not text.
struct ItemFields {
  const std::string* src = nullptr;
  const std::string* category = nullptr;
  const std::string* new_name = nullptr;
  const std::string* filename = nullptr;
  const std::string* parent = nullptr;
};

// Why the item as sent cannot make a move, or nothing; fills in its fields.
std::optional<std::string> field_fault(const json& item, ItemFields& f) {
  if (!item.is_object()) return "ongeldig item";
  f.src = text_field(item, "src_path");
  if (!f.src || f.src->empty()) return "bronpad ontbreekt";
  f.category = text_field(item, "category");
  f.new_name = text_field(item, "new_name");
  // The category need not be a folder name: the destination rule decides what it files to.
  if (!f.category || !f.new_name || !is_plain_name(*f.new_name)) return "ongeldige naam";
  // The page may send any text; a line break or control character in a file name, a folder
  // or the register would break every list that shows it.
  f.filename = text_field(item, "filename");
  if (has_control_character(*f.new_name) || has_control_character(*f.category) ||
      (f.filename && has_control_character(*f.filename)))
    return "de naam bevat een regeleinde of een ander stuurteken";
  f.parent = text_field(item, "parent_folder");
  return std::nullopt;
}

// Where the photo of the item may go: its destination folder, or why not.
std::expected<std::string, std::string> destination_of(const FilingDeps& deps, FileSystem& fs,
                                                       const ItemFields& f,
                                                       const std::vector<std::string>* inboxes,
                                                       const PhotoFormats& formats) {
  const std::string& src = *f.src;
  // Without the field, the parent of the photo's inbox folder, as the analysis computes it.
  const std::string parent = f.parent ? *f.parent : path_dirname(path_dirname(src));
  if (inboxes) {
    if (auto refused = review_source_refusal(src, parent, *inboxes, formats))
      return std::unexpected(std::move(*refused));
  }
  // Moved, a link would point elsewhere or nowhere, and the photo it names is not in the
  // inbox: it stays where it is.
  if (FileStatus st; fs.status(src, false, st) == FileError::none && st.type == FileType::link)
    return std::unexpected(std::string(kLinkLeftOut));
  std::expected<std::string, std::string> dest;
  try {
    dest = deps.compute_dest_dir(parent, *f.category, src);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (dest && dest->empty()) return std::unexpected(std::string("geen doelmap"));
  return dest;
}

// A batch from its plan to its last move: what each item came to, and the figures.
struct BatchRun {
  BatchRun(EventHub& e, FileSystem& f, const json& batch_items)
      : events(e), fs(f), items(batch_items), total(items.is_array() ? items.size() : 0) {}
  EventHub& events;
  FileSystem& fs;
  const json& items;
  std::size_t total;
  JournalPlan plan;
  std::vector<PreparedItem> prepared;
  std::vector<bool> done;
  std::vector<std::vector<std::string>> folders;  // made for each move, outermost first
  std::string broken;                             // why the record can no longer be marked
  long long count = 0, tokens = 0, failed = 0;
};

// Every item's move, or why it cannot be made, in the plan of a new batch.
void prepare_batch(const FilingDeps& deps, BatchRun& run) {
  run.plan.kind = JournalKind::batch;
  run.plan.id = new_journal_id();
  run.prepared.resize(run.total);
  std::optional<std::vector<std::string>> inboxes;
  if (deps.inbox_folders) inboxes = deps.inbox_folders();
  const PhotoFormats formats = deps.photo_formats ? deps.photo_formats() : PhotoFormats{};
  for (std::size_t i = 0; i < run.total; ++i) {
    const json& item = run.items[i];
    PreparedItem& p = run.prepared[i];
    p.name = display_name(item, i + 1);
    ItemFields f;
    if (auto fault = field_fault(item, f)) {
      p.error = std::move(*fault);
      continue;
    }
    auto dest = destination_of(deps, run.fs, f, inboxes ? &*inboxes : nullptr, formats);
    if (!dest) {
      p.error = std::move(dest.error());
      continue;
    }
    p.dest_dir = std::move(*dest);
    p.category = *f.category;
    p.new_name = *f.new_name;
    p.move = run.plan.moves.size();
    const std::string filename =
        f.filename && !f.filename->empty() ? *f.filename : path_basename(*f.src);
    run.plan.moves.push_back(
        PlannedMove{*f.src, join_path(p.dest_dir, *f.new_name), filename, nullptr});
  }
  run.done.assign(run.plan.moves.size(), false);
  run.folders.assign(run.plan.moves.size(), {});
}

// Keeps the first failure to mark the record.
void note_mark(BatchRun& run, const FileResult& r) {
  if (!r && run.broken.empty()) run.broken = describe_failure(r.error());
}

// Item i (from 1) is not moved, for `error`.
void fail_item(BatchRun& run, std::size_t i, const std::string& error) {
  ++run.failed;
  run.events.log(fmt::format("Fout bij verplaatsen {}: {}", run.prepared[i - 1].name, error),
                 "error");
  run.events.push("progress", progress_payload(i, run.total, fmt::format("{}/{}", i, run.total),
                                               ProgressPhase::move));
}

// The folders this move will make go into the record before they exist, so none is left
// behind empty by a kill.
void record_new_folders(BatchRun& run, MoveJournal& record, const PreparedItem& p) {
  std::vector<std::string> missing;
  // A root is its own folder: one that does not exist (a drive gone) ends the walk too.
  for (std::string f = p.dest_dir; !f.empty() && !path_exists(run.fs, f);) {
    missing.insert(missing.begin(), f);
    std::string up = path_dirname(f);
    if (up == f) break;
    f = std::move(up);
  }
  for (const auto& f : missing) {
    run.folders[p.move].push_back(f);
    note_mark(run, record.mark_folder(p.move, f));
  }
}

// Moves the photo of item i (from 1), whose move is planned, and marks the record.
void move_item(BatchRun& run, MoveJournal& record, std::size_t i) {
  const PreparedItem& p = run.prepared[i - 1];
  const PlannedMove& m = run.plan.moves[p.move];
  auto made = make_dirs(run.fs, p.dest_dir);
  FileResult moved = made ? move_file(run.fs, m.from, m.to, journal_temp_name(run.plan.id, p.move))
                          : std::unexpected(made.error());
  if (!moved) {
    note_mark(run, record.mark(p.move, MoveMark::failed));
    fail_item(run, i, describe_failure(moved.error()));
    return;
  }
  run.done[p.move] = true;
  note_mark(run, record.mark(p.move, MoveMark::done));
  ++run.count;
  if (__builtin_add_overflow(run.tokens, tokens_of(run.items[i - 1]), &run.tokens))
    run.tokens = std::numeric_limits<long long>::max();
  run.events.log(fmt::format("Verplaatst: {} \u2192 {}/{}", p.name, p.category, p.new_name),
                 "accent");
  run.events.push("progress",
                  progress_payload(i, run.total, fmt::format("{}/{} verplaatst", i, run.total),
                                   ProgressPhase::move));
}

// Begins the record of the batch; false, said in the log, when nothing may move.
bool begin_batch(BatchRun& run, MoveJournal& record, bool ready) {
  std::string why;
  if (ready && !run.plan.moves.empty()) {
    if (auto begun = record.begin(run.plan); !begun) {
      ready = false;
      why = describe_failure(begun.error());
    }
  }
  if (!ready)
    run.events.log(fmt::format("Verplaatsen niet gestart: het herstelbestand kan niet worden "
                               "geschreven{}. Er is niets verplaatst.",
                               why.empty() ? std::string() : " (" + why + ")"),
                   "error");
  return ready;
}

// Moves the items in order until the last, a stop, the program closing or a record that can no
// longer be marked.
void run_moves(BatchRun& run, MoveJournal& record, const std::stop_token& stop,
               const std::atomic<bool>& closing) {
  std::size_t i = 1;
  for (; i <= run.total; ++i) {
    if (stop.stop_requested() || closing.load()) break;
    const PreparedItem& p = run.prepared[i - 1];
    if (!p.error.empty()) {
      fail_item(run, i, p.error);
      continue;
    }
    record_new_folders(run, record, p);
    if (!run.broken.empty()) break;  // this item not tried
    move_item(run, record, i);
    if (!run.broken.empty()) {
      ++i;  // this item tried
      break;
    }
  }
  if (!run.broken.empty()) {
    run.failed += static_cast<long long>(run.total - (i - 1));
    run.events.log(fmt::format("Verplaatsen gestopt: de voortgang kan niet worden vastgelegd ({}). "
                               "De overige foto's zijn niet verplaatst.",
                               run.broken),
                   "error");
  }
}

}  // namespace

void Filing::_do_move(const json& items, std::stop_token stop) {
  EventHub& events = *m_deps.events;
  BatchRun run(events, *m_deps.fs, items);
  events.push("progress",
              progress_payload(0, run.total, "Foto's verplaatsen...", ProgressPhase::move));
  auto report = [&] {
    if (m_deps.set_stats) m_deps.set_stats(run.count, run.tokens);
    if (m_deps.set_failed) m_deps.set_failed(run.failed);
  };
  if (run.total == 0) {
    report();
    return;
  }
  const bool ready = recover();
  prepare_batch(m_deps, run);
  MoveJournal record(run.fs, journal_path());
  if (!begin_batch(run, record, ready)) {
    run.failed = static_cast<long long>(run.total);
    report();
    return;
  }
  run_moves(run, record, stop, m_closing);
  finish_batch(record, run.plan, run.done, run.folders);
  report();
  if (run.count > 0)
    events.log(fmt::format("Klaar! {} foto's verwerkt, {} tokens gebruikt.", run.count,
                           format_int_nl(run.tokens)),
               "success");
}

long long Filing::undo() {
  EventHub& events = *m_deps.events;
  FileSystem& fs = *m_deps.fs;
  if (!recover()) {
    events.log(
        "Ongedaan maken niet gestart: eerst moet de onderbroken verplaatsing worden "
        "hersteld. Er is niets teruggezet.",
        "error");
    return 0;
  }
  auto data = read_json_file(fs, m_deps.undo_path);
  if (!data) {
    events.log("Kan undo-gegevens niet lezen: " + data.error().message, "error");
    return 0;
  }
  JournalPlan plan;
  plan.kind = JournalKind::undo;
  plan.id = new_journal_id();
  if (data->is_array()) {
    for (const json& entry : *data) {
      if (!entry.is_object()) continue;
      const std::string* original = text_field(entry, "original");
      const std::string* moved = text_field(entry, "new");
      if (!original || !moved || original->empty() || moved->empty()) continue;
      plan.moves.push_back(PlannedMove{*moved, *original, path_basename(*original), entry});
    }
  }
  MoveJournal record(fs, journal_path());
  if (auto begun = record.begin(plan); !begun) {
    events.log(fmt::format("Ongedaan maken niet gestart: het herstelbestand kan niet worden "
                           "geschreven ({}). Er is niets teruggezet.",
                           describe_failure(begun.error())),
               "error");
    return 0;
  }
  const std::size_t n = plan.moves.size();
  std::vector<bool> done(n, false), attempted(n, false);
  long long restored = 0, failed = 0;
  std::string broken;
  for (std::size_t k = 0; k < n && broken.empty(); ++k) {
    if (m_closing.load()) break;
    const PlannedMove& m = plan.moves[k];
    attempted[k] = true;
    auto back = make_dirs(fs, path_dirname(m.to));
    if (back) back = move_file(fs, m.from, m.to, journal_temp_name(plan.id, k));
    FileResult marked = record.mark(k, back ? MoveMark::done : MoveMark::failed);
    if (!marked) broken = describe_failure(marked.error());
    if (!back) {
      ++failed;
      events.log(fmt::format("Fout bij terugzetten {}: {}", m.from, describe_failure(back.error())),
                 "error");
      continue;
    }
    done[k] = true;
    ++restored;
    events.log(fmt::format("Teruggeplaatst: {} \u2192 {}", m.from, m.to), "accent");
  }
  if (!broken.empty())
    events.log(fmt::format("Ongedaan maken gestopt: de voortgang kan niet worden vastgelegd ({}). "
                           "De overige foto's blijven ongedaan te maken.",
                           broken),
               "error");
  if (!finish_undo(record, plan, done, attempted))
    events.log(fmt::format("Fout: {} kan niet worden bijgewerkt; bij de volgende start wordt het "
                           "opnieuw geprobeerd.",
                           short_path(m_deps.undo_path)),
               "error");
  // The closing line's wording is fixed, also for one file and for none.
  events.log(fmt::format("Ongedaan gemaakt: {} bestand(en) teruggeplaatst.", restored), "success");
  return failed;
}

json HistoryUndoResult::to_json(const std::string& id) const {
  json failed_list = json::array();
  for (const auto& f : failed) {
    json j = json::object();
    j["original"] = f.original;
    j["new"] = f.now;
    j["reason"] = f.reason;
    failed_list.push_back(std::move(j));
  }
  json out = refused ? refusal_result(*refused) : json{{"ok", true}};
  out["id"] = id;
  out["restored"] = restored;
  out["failed"] = std::move(failed_list);
  return out;
}

bool Filing::finish_history_undo(MoveJournal& record, const JournalPlan& plan,
                                 const std::vector<bool>& done) {
  FileSystem& fs = *m_deps.fs;
  std::set<std::pair<std::string, std::string>> back;  // (original, new)
  std::set<std::string> names;
  for (std::size_t k = 0; k < plan.moves.size(); ++k) {
    if (!done[k]) continue;
    back.insert({plan.moves[k].to, plan.moves[k].from});
    if (!plan.moves[k].name.empty()) names.insert(plan.moves[k].name);
  }
  if (back.empty()) {
    record.end();
    return true;
  }
  // The last batch's undo must not try these again.
  if (auto data = read_json_file(fs, m_deps.undo_path); data && data->is_array()) {
    json remaining = json::array();
    std::vector<std::string> handed;  // folders of the entries taken out
    for (const json& entry : *data) {
      const std::string* original = entry.is_object() ? text_field(entry, "original") : nullptr;
      const std::string* moved = entry.is_object() ? text_field(entry, "new") : nullptr;
      if (original && moved && back.contains({*original, *moved})) {
        if (auto f = entry.find("folders"); f != entry.end() && f->is_array())
          for (const json& folder : *f)
            if (folder.is_string()) handed.push_back(folder.get<std::string>());
        continue;
      }
      remaining.push_back(entry);
    }
    hand_folders_over(remaining, handed);
    if (remaining.size() != data->size()) {
      if (remaining.empty()) {
        if (FileError err = fs.remove_file(m_deps.undo_path);
            err != FileError::none && err != FileError::not_found)
          return false;
      } else if (!_save_undo_data(remaining)) {
        return false;
      }
    }
  }
  if (!m_history->mark_undone(plan.batch, back)) return false;
  auto registered = m_deps.load_processed();
  for (const auto& n : names) registered.erase(n);
  m_deps.save_processed(registered);
  // The folders the batch made go once the photos put back leave them empty: also those made
  // for a photo that came back earlier, while this one still held the folder.
  if (auto batch = m_history->find(plan.batch)) {
    std::vector<std::string> folders;
    for (const auto& m : batch->moves)
      if (m.state == HistoryState::undone)
        folders.insert(folders.end(), m.folders.begin(), m.folders.end());
    remove_empty_folders(fs, folders);
  }
  record.end();
  return true;
}

namespace {

// Nothing is put back, for `why`.
HistoryUndoResult refused_history_undo(EventHub& events, std::string why,
                                       HistoryUndoResult result = {}) {
  events.log("Terugzetten niet gestart: " + why, "error");
  result.refused.emplace(std::move(why));
  return result;
}

void push_history_progress(EventHub& events, const std::string& id, std::size_t value,
                           std::size_t total) {
  json p = json::object();
  p["id"] = id;
  p["value"] = value;
  p["total"] = total;
  events.push("historyUndoProgress", std::move(p));
}

// Which moves of the batch: the listed ones (each once), or every one not yet put back. A listed
// photo that is not of the batch gets its reason.
std::vector<const HistoryMove*> chosen_moves(const HistoryBatch& batch,
                                             const std::vector<std::string>& originals,
                                             HistoryUndoResult& result) {
  std::vector<const HistoryMove*> chosen;
  if (originals.empty()) {
    for (const auto& m : batch.moves)
      if (m.state != HistoryState::undone) chosen.push_back(&m);
    return chosen;
  }
  std::set<std::string> seen;
  for (const auto& o : originals) {
    if (!seen.insert(o).second) continue;
    auto it = std::find_if(batch.moves.begin(), batch.moves.end(),
                           [&](const HistoryMove& m) { return m.original == o; });
    if (it == batch.moves.end())
      result.failed.push_back({o, {}, "hoort niet bij deze verwerking"});
    else
      chosen.push_back(&*it);
  }
  return chosen;
}

// The plan of putting back the chosen moves that may go back; the others get their reason.
JournalPlan history_undo_plan(FileSystem& fs, const std::string& id,
                              const std::vector<const HistoryMove*>& chosen,
                              HistoryUndoResult& result) {
  JournalPlan plan;
  plan.kind = JournalKind::history_undo;
  plan.id = new_journal_id();
  plan.batch = id;
  for (const HistoryMove* m : chosen) {
    if (auto why = BatchHistory::undo_refusal(fs, *m)) {
      result.failed.push_back({m->original, m->now, std::move(*why)});
      continue;
    }
    plan.moves.push_back(PlannedMove{m->now, m->original, path_basename(m->original), nullptr});
  }
  return plan;
}

// Puts the planned photos back in order, marking the record and pushing historyUndoProgress
// after each;
// what was not tried (the program closing, a record that can no longer be marked) gets its
// reason. Answers which moves were made.
std::vector<bool> put_back(EventHub& events, FileSystem& fs, const std::string& id,
                           const JournalPlan& plan, MoveJournal& record,
                           const std::atomic<bool>& closing, HistoryUndoResult& result) {
  const std::size_t total = plan.moves.size();
  std::vector<bool> done(total, false);
  std::string broken;
  std::size_t k = 0;
  for (; k < total && broken.empty() && !closing.load(); ++k) {
    const PlannedMove& m = plan.moves[k];
    auto back = make_dirs(fs, path_dirname(m.to));
    if (back) back = move_file(fs, m.from, m.to, journal_temp_name(plan.id, k));
    if (FileResult marked = record.mark(k, back ? MoveMark::done : MoveMark::failed); !marked)
      broken = describe_failure(marked.error());
    if (back) {
      done[k] = true;
      result.restored.push_back(m.to);
      events.log(fmt::format("Teruggeplaatst: {} \u2192 {}", m.from, m.to), "accent");
    } else {
      result.failed.push_back({m.to, m.from, describe_failure(back.error())});
    }
    push_history_progress(events, id, k + 1, total);
  }
  for (; k < total; ++k)
    result.failed.push_back(
        {plan.moves[k].to, plan.moves[k].from,
         broken.empty()
             ? "niet geprobeerd: het programma sluit"
             : "niet geprobeerd: de voortgang kan niet worden vastgelegd (" + broken + ")"});
  return done;
}

// Every photo that did not go back with its reason, then the summary.
void log_history_undo(EventHub& events, const HistoryUndoResult& result) {
  for (const auto& f : result.failed)
    events.log(fmt::format("Niet teruggezet: {}: {}", short_path(f.original), f.reason), "error");
  events.log(
      fmt::format(
          "Uit de geschiedenis teruggezet: {}{}.",
          counted(static_cast<long long>(result.restored.size()), "bestand", "bestanden"),
          result.failed.empty() ? std::string() : fmt::format(", {} niet", result.failed.size())),
      result.failed.empty() ? "success" : "info");
}

}  // namespace

HistoryUndoResult Filing::undo_moves(const std::string& id,
                                     const std::vector<std::string>& originals) {
  EventHub& events = *m_deps.events;
  FileSystem& fs = *m_deps.fs;
  if (!recover())
    return refused_history_undo(
        events, "Eerst moet een onderbroken verplaatsing worden hersteld; er is niets teruggezet.");
  auto batch = m_history->find(id);
  if (!batch)
    return refused_history_undo(events, "Deze verwerking staat niet meer in de geschiedenis.");
  HistoryUndoResult result;
  const JournalPlan plan =
      history_undo_plan(fs, id, chosen_moves(*batch, originals, result), result);
  push_history_progress(events, id, 0, plan.moves.size());
  MoveJournal record(fs, journal_path());
  if (!plan.moves.empty()) {
    if (auto begun = record.begin(plan); !begun)
      return refused_history_undo(
          events,
          fmt::format("het herstelbestand kan niet worden geschreven ({}); er is niets "
                      "teruggezet.",
                      describe_failure(begun.error())),
          std::move(result));
  }
  const std::vector<bool> done = put_back(events, fs, id, plan, record, m_closing, result);
  if (!plan.moves.empty() && !finish_history_undo(record, plan, done))
    events.log(fmt::format("Fout: {} kan niet worden bijgewerkt; bij de volgende start wordt het "
                           "opnieuw geprobeerd.",
                           short_path(m_history->path())),
               "error");
  log_history_undo(events, result);
  return result;
}

void Filing::close(std::chrono::milliseconds limit) {
  m_closing.store(true);
  m_turns.wait_idle(std::chrono::steady_clock::now() + limit);
}

}  // namespace mirelune
