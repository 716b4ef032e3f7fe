#pragma once
// The write-ahead record of a move batch or an undo. Before the first photo leaves its folder the
// whole plan (every move's source and target) is on disk, synced; each move then appends one
// short mark. After a kill at any instant the record says which photos may have left their
// folder, so recovery can finish or roll back every one of them and bring the undo journal and
// the register in line.
//
// The record is a text file of JSON lines: the plan on the first line, then one mark a line:
// [i, 1] move i done, [i, 0] move i failed, [i, "/folder"] a folder made for move i.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {

// undo: the last batch, from undo.json; history_undo: chosen photos of a batch in the history.
enum class JournalKind { batch, undo, history_undo };

struct PlannedMove {
  std::string from;
  std::string to;
  // The register's name: a batch adds it, an undo removes it.
  std::string name;
  // Undo only: the entry of undo.json this move puts back.
  json entry;
};

struct JournalPlan {
  JournalKind kind = JournalKind::batch;
  std::string id;     // names the temporary copies of this plan's moves
  std::string batch;  // history_undo: the history's batch the photos go back from
  std::vector<PlannedMove> moves;
};

enum class MoveMark { none, done, failed };

// The hidden name of move `index`'s copy across volumes, in its target's folder: recovery knows
// it for certain as its own.
std::string journal_temp_name(const std::string& id, std::size_t index);
std::string new_journal_id();

class MoveJournal {
 public:
  MoveJournal(FileSystem& fs, std::string path);
  ~MoveJournal();

  // Writes the plan beside its final name, syncs it, renames it into place, syncs the folder and
  // opens it for the marks. On failure nothing of it is left and no move may start.
  FileResult begin(const JournalPlan& plan);
  // Appends a mark. No sync: a killed process loses nothing its write() handed to the system.
  FileResult mark(std::size_t index, MoveMark mark);
  FileResult mark_folder(std::size_t index, const std::string& folder);
  // The record's work is done: it is removed.
  FileResult end();

  struct Loaded {
    JournalPlan plan;
    std::vector<MoveMark> marks;                    // one a move
    std::vector<std::vector<std::string>> folders;  // made for each move, outermost first
  };
  // Nothing when there is no record; an error text when it cannot be read.
  static std::expected<std::optional<Loaded>, std::string> load(FileSystem& fs,
                                                                const std::string& path);

 private:
  FileResult append_line(const std::string& line);
  FileSystem& m_fs;
  std::string m_path;
  std::unique_ptr<WritableFile> m_file;
};

}  // namespace mirelune
