/*
 * Keeps the record of move batches in memory and rewrites the whole JSON file on each change.
 * open() fills the list before the other methods are of use; add() and mark_undone() change it
 * under the mutex and write it through write_locked(). The file holds what was decided about each
 * move, while live_state() and undo_refusal() set that against the disk at the moment of asking. A
 * photo is recognised by its size and a hash of its beginning.
 */
#include "filing/batch_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/file_error_text.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {
namespace {

// Part of the stored format in effect: with another length, the heads already on file would no
// longer match larger photos.
constexpr std::size_t kHeadBytes = std::size_t{64} * 1024;
// Far above 100 batches of 500 photos; a bigger file is not ours.
constexpr std::size_t kMaxHistoryBytes = std::size_t{512} * 1024 * 1024;

// Takes the running hash and returns it, so a file read in pieces hashes the same as one read at
// once.
std::uint64_t fnv1a(std::uint64_t h, const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Without the cast, a byte from 0x80 up could be sign-extended where char is signed and change
    // the upper bits too.
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The state as the file holds it. gone is only ever read from the disk, so it has no word of its
// own here and falls under in_place.
const char* stored_name(HistoryState s) {
  switch (s) {
    case HistoryState::undone:
      return "undone";
    case HistoryState::moved_away:
      return "moved_away";
    default:
      return "in_place";
  }
}

// An unknown or non-text value counts as in_place, the one state that live_state() still checks
// against the disk.
HistoryState parse_stored(const json& v) {
  if (v == "undone") return HistoryState::undone;
  if (v == "moved_away") return HistoryState::moved_away;
  return HistoryState::in_place;
}

json move_json(const HistoryMove& m) {
  json j = json::object();
  j["original"] = m.original;
  j["new"] = m.now;
  j["size"] = m.print.size;
  j["head"] = m.print.head;
  j["state"] = stored_name(m.state);
  if (!m.folders.empty()) j["folders"] = m.folders;
  return j;
}

// Null when the key is missing or not text. The pointer looks into j, so it is valid only while j
// lives unchanged.
const std::string* text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Strict on what an undo cannot do without (id, when, both paths): one bad move rejects the batch,
// and with it the file in open(). Size, head, state and folders may be missing. A move without a
// head keeps an empty one, which equals no computed fingerprint, so undo_refusal() turns it down.
std::optional<HistoryBatch> parse_batch(const json& b) {
  if (!b.is_object()) return std::nullopt;
  const std::string* id = text(b, "id");
  const std::string* when = text(b, "when");
  auto moves = b.find("moves");
  if (!id || !when || moves == b.end() || !moves->is_array()) return std::nullopt;
  HistoryBatch batch{*id, *when, {}};
  for (const json& m : *moves) {
    const std::string* original = m.is_object() ? text(m, "original") : nullptr;
    const std::string* now = m.is_object() ? text(m, "new") : nullptr;
    if (!original || !now) return std::nullopt;
    HistoryMove move;
    move.original = *original;
    move.now = *now;
    if (auto s = m.find("size"); s != m.end() && s->is_number_unsigned())
      move.print.size = s->get<std::uint64_t>();
    if (const std::string* head = text(m, "head")) move.print.head = *head;
    if (auto s = m.find("state"); s != m.end()) move.state = parse_stored(*s);
    if (auto f = m.find("folders"); f != m.end() && f->is_array())
      for (const json& folder : *f)
        if (folder.is_string()) move.folders.push_back(folder.get<std::string>());
    batch.moves.push_back(std::move(move));
  }
  return batch;
}

// Distinct values in first-seen order.
void add_once(json& list, std::set<std::string>& seen, const std::string& value) {
  if (seen.insert(value).second) list.push_back(value);
}

}  // namespace

// Nothing when the path is not a regular file or cannot be read. A photo of 100 KiB gives size
// 102400 and a hash of its first 65536 bytes; an empty file gives size 0 and the starting value,
// "cbf29ce484222325".
std::optional<PhotoFingerprint> photo_fingerprint(FileSystem& fs, const std::string& path) {
  FileStatus st;
  if (fs.status(path, true, st) != FileError::none || st.type != FileType::file)
    return std::nullopt;
  std::unique_ptr<ReadableFile> file;
  if (fs.open_read(path, file) != FileError::none) return std::nullopt;
  std::string buffer(kHeadBytes, '\0');
  std::size_t total = 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // A read may return less than asked, so it goes on to the limit or the end of the file. Each
  // piece is hashed at once, so the next may overwrite the buffer.
  while (total < kHeadBytes) {
    std::size_t got = 0;
    if (file->read(buffer.data(), kHeadBytes - total, got) != FileError::none) return std::nullopt;
    if (got == 0) break;
    h = fnv1a(h, buffer.data(), got);
    total += got;
  }
  return PhotoFingerprint{st.size, fmt::format("{:016x}", h)};
}

const char* history_state_name(HistoryState state) {
  switch (state) {
    case HistoryState::undone:
      return "undone";
    case HistoryState::moved_away:
      return "moved_away";
    case HistoryState::gone:
      return "gone";
    default:
      return "in_place";
  }
}

// Reads nothing yet; the file system must outlive this object.
BatchHistory::BatchHistory(FileSystem& fs, std::string path) : m_fs(fs), m_path(std::move(path)) {}

bool BatchHistory::opened() const {
  std::lock_guard lock(m_mutex);
  return m_opened;
}

BatchHistory::Opened BatchHistory::open() {
  std::lock_guard lock(m_mutex);
  Opened out;
  // Set before reading, so a failed attempt counts as opened too and Filing does not read the file
  // again.
  m_opened = true;
  m_batches.clear();
  auto content = read_whole_file(m_fs, m_path, kMaxHistoryBytes);
  if (!content) {
    // No file is the normal first start: existed stays false and no problem is reported.
    if (content.error().error == FileError::not_found) return out;
    out.existed = true;
    out.problem = describe_failure(content.error());
    return out;
  }
  out.existed = true;
  // Parsing without exceptions: broken JSON gives a value that is no object, and ends up as a
  // damaged file below.
  json j = json::parse(*content, nullptr, false);
  auto batches = j.is_object() ? j.find("batches") : j.end();
  bool whole = batches != j.end() && batches->is_array();
  if (whole) {
    for (const json& b : *batches) {
      auto batch = parse_batch(b);
      if (!batch) {
        whole = false;
        break;
      }
      m_batches.push_back(std::move(*batch));
    }
  }
  if (!whole) {
    // Batches read before the bad one go as well, so the history is never half a file.
    m_batches.clear();
    // Set aside for a person to look at rather than overwritten.
    const std::string aside = m_path + ".beschadigd";
    bool kept = m_fs.rename_replace(m_path, aside) == FileError::none;
    out.problem = kept ? "beschadigd, apart gezet als " + path_basename(aside) : "beschadigd";
  }
  return out;
}

// The caller holds m_mutex, which cannot be locked twice by one thread. On failure the list in
// memory keeps its change, and a later write takes it along.
bool BatchHistory::write_locked() {
  json batches = json::array();
  for (const auto& b : m_batches) {
    json moves = json::array();
    for (const auto& m : b.moves) moves.push_back(move_json(m));
    json j = json::object();
    j["id"] = b.id;
    j["when"] = b.when;
    j["moves"] = std::move(moves);
    batches.push_back(std::move(j));
  }
  json root = json::object();
  root["batches"] = std::move(batches);
  std::string content;
  try {
    // The default handler throws on ill-formed UTF-8 in a path; replace writes U+FFFD there, so
    // one odd name does not block the whole history.
    content = root.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  if (auto made = make_dirs(m_fs, path_dirname(m_path)); !made) return false;
  return replace_file(m_fs, m_path, content).has_value();
}

bool BatchHistory::save() {
  std::lock_guard lock(m_mutex);
  return write_locked();
}

bool BatchHistory::add(HistoryBatch batch, std::size_t keep) {
  std::lock_guard lock(m_mutex);
  // A repeated batch loses its old record first and comes back at the end, as the newest.
  std::erase_if(m_batches, [&](const HistoryBatch& b) { return b.id == batch.id; });
  // A photo this batch took from where an earlier one left it has moved on.
  std::set<std::string> taken;
  // If an earlier batch put a photo at /x/a.jpg and this one has /x/a.jpg as an original, the
  // earlier move becomes moved_away.
  for (const auto& m : batch.moves) taken.insert(m.original);
  for (auto& b : m_batches)
    for (auto& m : b.moves)
      if (m.state == HistoryState::in_place && taken.contains(m.now))
        m.state = HistoryState::moved_away;
  m_batches.push_back(std::move(batch));
  // The batch just added must survive the trimming below, even with a limit of 0.
  if (keep == 0) keep = 1;
  // The oldest stand in front: with 5 batches and keep 3, the first 2 go.
  if (m_batches.size() > keep)
    m_batches.erase(m_batches.begin(),
                    m_batches.begin() + static_cast<std::ptrdiff_t>(m_batches.size() - keep));
  return write_locked();
}

bool BatchHistory::mark_undone(const std::string& id,
                               const std::set<std::pair<std::string, std::string>>& back) {
  std::lock_guard lock(m_mutex);
  bool changed = false;
  // A working copy from which each pair is struck once matched. Walking from the newest batch, an
  // older one with the same pair is left alone.
  std::set<std::pair<std::string, std::string>> left = back;
  for (auto b = m_batches.rbegin(); b != m_batches.rend() && !left.empty(); ++b) {
    if (!id.empty() && b->id != id) continue;
    for (auto& m : b->moves) {
      auto it = left.find({m.original, m.now});
      // A move already undone does not use up the pair, which may still belong to an older batch.
      if (it == left.end() || m.state == HistoryState::undone) continue;
      m.state = HistoryState::undone;
      left.erase(it);
      changed = true;
    }
  }
  // Nothing to change is a success without a write, as when recovery repeats an undo already
  // recorded for that batch.
  return !changed || write_locked();
}

// Answers a copy, so the caller can use it after the lock is released and while the history
// changes.
std::optional<HistoryBatch> BatchHistory::find(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  for (const auto& b : m_batches)
    if (b.id == id) return b;
  return std::nullopt;
}

// A cheap look for lists: it compares sizes and reads no content. Another file of equal size still
// shows as in_place; undo_refusal() compares the head as well.
HistoryState BatchHistory::live_state(FileSystem& fs, const HistoryMove& move) {
  if (move.state != HistoryState::in_place) return move.state;
  FileStatus st;
  FileError err = fs.status(move.now, true, st);
  if (err == FileError::not_found) return HistoryState::gone;
  // A path that cannot be examined for another reason is also shown as gone.
  if (err != FileError::none) return HistoryState::gone;
  if (st.type != FileType::file || st.size != move.print.size) return HistoryState::moved_away;
  return HistoryState::in_place;
}

// Checks the stored state first, then the photo at its new path, then whether its old name is
// free; the first obstacle gives the reason.
std::optional<std::string> BatchHistory::undo_refusal(FileSystem& fs, const HistoryMove& move) {
  switch (move.state) {
    case HistoryState::undone:
      return std::string("is al teruggezet");
    case HistoryState::moved_away:
      return fmt::format("is daarna opnieuw verplaatst vanaf {}", short_path(move.now));
    default:
      break;
  }
  if (!path_exists(fs, move.now))
    return fmt::format("staat niet meer op {} (verplaatst, hernoemd of verwijderd)",
                       short_path(move.now));
  auto print = photo_fingerprint(fs, move.now);
  // A file that cannot be read counts as a different one, so it is not moved on a guess.
  if (!print || *print != move.print)
    return fmt::format("op {} staat nu een ander bestand", short_path(move.now));
  if (path_exists(fs, move.original))
    return fmt::format("de oorspronkelijke naam is bezet: {}", short_path(move.original));
  return std::nullopt;
}

json BatchHistory::answer(const std::string& with_moves) const {
  std::lock_guard lock(m_mutex);
  json out = json::array();
  for (auto b = m_batches.rbegin(); b != m_batches.rend(); ++b) {
    std::map<HistoryState, std::size_t> counts;
    json inboxes = json::array(), folders = json::array(), moves = json::array();
    std::set<std::string> seen_in, seen_out;
    const bool detailed = !with_moves.empty() && b->id == with_moves;
    // With an id given, other batches are skipped before their disk checks; an unknown id answers
    // an empty list.
    if (!with_moves.empty() && !detailed) continue;
    for (const auto& m : b->moves) {
      // Asked afresh for each move, with the lock held throughout. Each move lands in one state,
      // so the four figures add up to count.
      HistoryState s = live_state(m_fs, m);
      ++counts[s];
      add_once(inboxes, seen_in, path_dirname(m.original));
      add_once(folders, seen_out, path_dirname(m.now));
      if (detailed) {
        json j = json::object();
        j["original"] = m.original;
        j["new"] = m.now;
        j["state"] = history_state_name(s);
        moves.push_back(std::move(j));
      }
    }
    json j = json::object();
    j["id"] = b->id;
    j["when"] = b->when;
    j["count"] = b->moves.size();
    // A state that did not occur is created here as 0, so each key is present in the answer.
    j["in_place"] = counts[HistoryState::in_place];
    j["undone"] = counts[HistoryState::undone];
    j["moved_away"] = counts[HistoryState::moved_away];
    j["gone"] = counts[HistoryState::gone];
    j["inboxes"] = std::move(inboxes);
    j["folders"] = std::move(folders);
    if (detailed) j["moves"] = std::move(moves);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace mirelune
