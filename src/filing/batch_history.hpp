#pragma once
// The history of move batches, beside undo.json: one record per batch that moved something,
// with every move's original and new path, a fingerprint of the photo as the batch left it, and
// what became of it since. undo.json keeps serving the last batch unchanged; this is what lets
// any earlier batch, or single photos of it, go back.
//
// The file is written whole, atomically (temporary file, sync, rename), only by batches and
// undos in their turn; an interrupted batch or undo brings it in line from the write-ahead
// record, and adding a batch twice (a recovery repeating an ending) replaces its record.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

// Size and a hash of the first bytes: enough to tell the photo a batch left from another file
// that took its name, without reading whole photos.
struct PhotoFingerprint {
  std::uint64_t size = 0;
  std::string head;
  bool operator==(const PhotoFingerprint&) const = default;
};
std::optional<PhotoFingerprint> photo_fingerprint(FileSystem& fs, const std::string& path);

// What a move's photo has become. Stored: in_place, undone, moved_away (a later batch took it
// from where this one left it). Read from the disk on top: gone (nothing at the new path), and
// moved_away when another file stands there.
enum class HistoryState { in_place, undone, moved_away, gone };
const char* history_state_name(HistoryState state);

struct HistoryMove {
  std::string original;
  std::string now;  // "new": where the batch put it
  PhotoFingerprint print;
  HistoryState state = HistoryState::in_place;
  std::vector<std::string> folders;  // made by the batch for this move, outermost first
};

struct HistoryBatch {
  std::string id;
  std::string when;  // UTC, ISO 8601
  std::vector<HistoryMove> moves;
};

// The batches to keep when the setting gives none.
constexpr std::size_t kDefaultHistoryBatches = 100;

class BatchHistory {
 public:
  BatchHistory(FileSystem& fs, std::string path);

  const std::string& path() const { return m_path; }

  // Reads the file once. A file that cannot be understood is set aside beside it (the text
  // answered says so) and the history starts anew. True when a file was there.
  struct Opened {
    bool existed = false;
    std::string problem;
  };
  Opened open();
  bool opened() const;

  // Adds a batch (replacing one of its id), marks the earlier moves it took photos from as
  // moved away, keeps the newest `keep` batches and writes the file.
  bool add(HistoryBatch batch, std::size_t keep);
  // Marks the moves that came back as undone: in batch `id`, or when empty in the newest batch
  // holding each (original, new) pair still in place. Writes when anything changed.
  bool mark_undone(const std::string& id,
                   const std::set<std::pair<std::string, std::string>>& back);
  // Writes the history as it stands (a folder without one starts one).
  bool save();

  std::optional<HistoryBatch> find(const std::string& id) const;

  // Newest first, each {id, when, count, in_place, undone, moved_away, gone, inboxes,
  // folders}; with `moves` too (original, new, state) for the batch `with_moves` names.
  json answer(const std::string& with_moves = {}) const;

  // The state of a move as the disk shows it now.
  static HistoryState live_state(FileSystem& fs, const HistoryMove& move);
  // Why the photo of `move` cannot go back now, or nothing when it can.
  static std::optional<std::string> undo_refusal(FileSystem& fs, const HistoryMove& move);

 private:
  bool write_locked();
  FileSystem& m_fs;
  std::string m_path;
  mutable std::mutex m_mutex;
  bool m_opened = false;
  std::vector<HistoryBatch> m_batches;  // oldest first
};

}  // namespace mirelune
