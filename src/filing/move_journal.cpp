/*
 * Turns a plan into one line of JSON, puts it on disk and keeps the file open so that short marks
 * can follow it. begin has to succeed before mark or mark_folder can write, as append_line fails
 * while no file is open; end closes the file and deletes it. load needs no object: it reads the
 * same path back, lets parse_plan check the first line and then replays the marks over empty lists
 * that have one slot a move. A move is known only by its index in the plan, so the order of the
 * moves must survive the round trip.
 */
#include "filing/move_journal.hpp"

#include <fmt/format.h>

#include <random>

namespace mirelune {
namespace {

// The most that load asks read_whole_file for: 268,435,456 bytes.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} * 1024 * 1024;

// These words are the format on disk and parse_plan compares against the same ones, so change both
// together. A new kind needs its own case here, or it is written as history_undo.
const char* kind_name(JournalKind kind) {
  switch (kind) {
    case JournalKind::batch:
      return "batch";
    case JournalKind::undo:
      return "undo";
    default:
      return "history_undo";
  }
}

// An empty batch and a null entry are left out of the text; parse_plan leaves those fields at
// their defaults when it does not find them.
json plan_json(const JournalPlan& plan) {
  json moves = json::array();
  for (const auto& m : plan.moves) {
    json j = json::object();
    j["from"] = m.from;
    j["to"] = m.to;
    j["name"] = m.name;
    if (!m.entry.is_null()) j["entry"] = m.entry;
    moves.push_back(std::move(j));
  }
  json out = json::object();
  out["kind"] = kind_name(plan.kind);
  out["id"] = plan.id;
  if (!plan.batch.empty()) out["batch"] = plan.batch;
  out["moves"] = std::move(moves);
  return out;
}

// Takes the whole plan or nothing. Kind, id, moves and each move's from and to must be there with
// the right type; a name that is missing or no string just stays empty.
std::optional<JournalPlan> parse_plan(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto kind = j.find("kind");
  auto id = j.find("id");
  auto moves = j.find("moves");
  if (kind == j.end() || id == j.end() || moves == j.end() || !id->is_string() ||
      !moves->is_array())
    return std::nullopt;
  JournalPlan plan;
  if (*kind == "batch")
    plan.kind = JournalKind::batch;
  else if (*kind == "undo")
    plan.kind = JournalKind::undo;
  else if (*kind == "history_undo")
    plan.kind = JournalKind::history_undo;
  else
    return std::nullopt;
  plan.id = id->get<std::string>();
  if (auto b = j.find("batch"); b != j.end() && b->is_string()) plan.batch = b->get<std::string>();
  // Without the batch id nobody could tell which batch of the history the photos belong to.
  if (plan.kind == JournalKind::history_undo && plan.batch.empty()) return std::nullopt;
  for (const auto& m : *moves) {
    // One bad move rejects the plan. Skipping it would shift the later indexes, and their marks
    // would land on the wrong photos.
    if (!m.is_object() || !m.contains("from") || !m.contains("to") || !m["from"].is_string() ||
        !m["to"].is_string())
      return std::nullopt;
    PlannedMove pm;
    pm.from = m["from"].get<std::string>();
    pm.to = m["to"].get<std::string>();
    if (auto n = m.find("name"); n != m.end() && n->is_string()) pm.name = n->get<std::string>();
    if (auto e = m.find("entry"); e != m.end()) pm.entry = *e;
    plan.moves.push_back(std::move(pm));
  }
  return plan;
}

}  // namespace

// Built from the id and index alone, so the name can be worked out again from a loaded plan: id
// 00ab12cd00ef3456 and index 3 give ".mirelune-00ab12cd00ef3456-3.tmp".
std::string journal_temp_name(const std::string& id, std::size_t index) {
  return fmt::format(".mirelune-{}-{}.tmp", id, index);
}

// Two random 32-bit numbers, padded with zeros to eight hex digits each, so an id has 16
// characters.
std::string new_journal_id() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

MoveJournal::MoveJournal(FileSystem& fs, std::string path) : m_fs(fs), m_path(std::move(path)) {}
MoveJournal::~MoveJournal() = default;

FileResult MoveJournal::begin(const JournalPlan& plan) {
  const std::string folder = path_dirname(m_path);
  if (!folder.empty()) {
    if (auto made = make_dirs(m_fs, folder); !made) return made;
  }
  std::string text;
  try {
    // Indent -1 keeps the JSON on one line and line breaks inside strings are escaped, so the
    // first newline in the file ends the plan. Bytes that are not valid UTF-8 are replaced; with
    // the default handler dump would throw on them.
    text = plan_json(plan).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return std::unexpected(FileFailure{FileError::other, m_path, {}});
  }
  if (auto written = replace_file(m_fs, m_path, text); !written) return written;
  if (FileError err = m_fs.open_append(m_path, m_file); err != FileError::none) {
    // The plan is already in place here, but the caller is told that nothing may move. Left
    // behind, it would be loaded later as the plan of a batch that never began.
    m_fs.remove_file(m_path);
    return std::unexpected(FileFailure{err, m_path, {}});
  }
  return {};
}

FileResult MoveJournal::append_line(const std::string& line) {
  // No file is open before begin or after end.
  if (!m_file) return std::unexpected(FileFailure{FileError::other, m_path, {}});
  if (FileError err = m_file->append(line); err != FileError::none)
    return std::unexpected(FileFailure{err, m_path, {}});
  return {};
}

// Everything but done is written as 0. Move 4 done becomes "[4,1]" and a newline.
FileResult MoveJournal::mark(std::size_t index, MoveMark mark) {
  return append_line(fmt::format("[{},{}]\n", index, mark == MoveMark::done ? 1 : 0));
}

// A string in second place is what tells a folder line from a mark. It goes through the JSON
// writer because a path can hold quotes or backslashes that need escaping.
FileResult MoveJournal::mark_folder(std::size_t index, const std::string& folder) {
  json line = json::array({index, folder});
  return append_line(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// The file is closed before it is removed, as Windows can refuse to delete an open one. A record
// that is already gone counts as success, and after a failed removal end can be called again.
FileResult MoveJournal::end() {
  if (m_file) {
    m_file->close();
    m_file.reset();
  }
  if (FileError err = m_fs.remove_file(m_path);
      err != FileError::none && err != FileError::not_found)
    return std::unexpected(FileFailure{err, m_path, {}});
  return {};
}

// Three outcomes: a loaded record, an empty optional when the file does not exist, and an error
// text when it exists but its plan cannot be used. Damage after the plan line is no error; it only
// ends the marks.
std::expected<std::optional<MoveJournal::Loaded>, std::string> MoveJournal::load(
    FileSystem& fs, const std::string& path) {
  auto text = read_whole_file(fs, path, kMaxRecordBytes);
  if (!text) {
    if (text.error().error == FileError::not_found) return std::optional<Loaded>{};
    return std::unexpected(std::string("onleesbaar"));
  }
  std::size_t eol = text->find('\n');
  if (eol == std::string::npos) return std::unexpected(std::string("onvolledig"));
  json header = json::parse(std::string_view(*text).substr(0, eol), nullptr, false);
  auto plan = parse_plan(header);
  if (!plan) return std::unexpected(std::string("beschadigd"));
  Loaded out;
  // Both lists are sized before the plan is moved out on the third line; after that its moves are
  // gone from here.
  out.marks.assign(plan->moves.size(), MoveMark::none);
  out.folders.resize(plan->moves.size());
  out.plan = std::move(*plan);
  // Marks up to the first one that is not whole: a kill can cut off only the last.
  for (std::size_t at = eol + 1; at < text->size();) {
    std::size_t end = text->find('\n', at);
    // A last line without its newline is dropped even when it would parse, since it may not be
    // whole.
    if (end == std::string::npos) break;
    json line = json::parse(std::string_view(*text).substr(at, end - at), nullptr, false);
    at = end + 1;
    // The unsigned test refuses a negative index, which would otherwise turn into a huge one.
    if (!line.is_array() || line.size() != 2 || !line[0].is_number_unsigned()) break;
    std::size_t i = line[0].get<std::size_t>();
    if (i >= out.marks.size()) break;
    // Folders pile up in the order they were written. For marks the later line wins over an
    // earlier one for the same move.
    if (line[1].is_string())
      out.folders[i].push_back(line[1].get<std::string>());
    else if (line[1] == 1)
      out.marks[i] = MoveMark::done;
    else if (line[1] == 0)
      out.marks[i] = MoveMark::failed;
    else
      break;
  }
  return std::optional<Loaded>(std::move(out));
}

}  // namespace mirelune
