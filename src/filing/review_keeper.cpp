/*
 * Holds one open review and the one last discarded, both guarded by one mutex. The open review is
 * mirrored to the file at m_path, the discarded one lives in memory alone. Calls that build on a
 * stored review load it first; those that replace or drop it just mark it loaded. A review is
 * handed out only after in_place() has checked its photos.
 */
#include "filing/review_keeper.hpp"

#include <algorithm>

#include "common/json_file.hpp"
#include "filing/review_source.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

// An empty array passes, so load_locked() tests for emptiness itself. Rows that pass let
// in_place() use at("item") without a throw.
bool is_review_rows(const json& rows) {
  return rows.is_array() && std::ranges::all_of(rows, [](const json& row) {
           const auto item = row.is_object() ? row.find("item") : row.end();
           return row.is_object() && item != row.end() && text_member(*item, "src_path") &&
                  text_member(*item, "filename");
         });
}

ReviewKeeper::ReviewKeeper(std::shared_ptr<FileSystem> fs, std::string path,
                           std::function<std::vector<std::string>()> inbox_folders)
    : m_fs(std::move(fs)), m_path(std::move(path)), m_inbox_folders(std::move(inbox_folders)) {}

void ReviewKeeper::keep(json rows, json summary) {
  std::lock_guard lock(m_mutex);
  // Set without reading, so that a later load_locked() cannot put the older file over this review.
  m_loaded = true;
  // A list the person has emptied row by row leaves nothing worth offering again.
  if (rows.empty()) {
    m_open.reset();
    remove_file_locked();
    return;
  }
  json review = json::object();
  review["rows"] = std::move(rows);
  review["summary"] = std::move(summary);
  m_open = std::move(review);
  write_locked();
}

ReviewKeeper::Offer ReviewKeeper::open() {
  std::lock_guard lock(m_mutex);
  load_locked();
  Offer offer;
  if (m_open && in_place(*m_open)) {
    offer.review = *m_open;
  } else if (m_open) {
    offer.expired = true;
    // Expiry is reported once: the next open() gives a null review with expired false.
    m_open.reset();
    remove_file_locked();
  }
  if (m_discarded) offer.restorable = m_discarded->at("rows").size();
  return offer;
}

void ReviewKeeper::discard() {
  std::lock_guard lock(m_mutex);
  // Loaded first, so a review that so far exists only in the file can still be restored.
  load_locked();
  // With nothing open, the review discarded earlier stays restorable.
  if (m_open) m_discarded = std::move(m_open);
  m_open.reset();
  remove_file_locked();
}

ReviewKeeper::Offer ReviewKeeper::restore() {
  std::lock_guard lock(m_mutex);
  load_locked();
  Offer offer;
  if (!m_discarded) return offer;
  if (!in_place(*m_discarded)) {
    offer.expired = true;
    m_discarded.reset();
    return offer;
  }
  // Replaces whatever is open, and that review does not become restorable in its turn.
  m_open = std::move(m_discarded);
  m_discarded.reset();
  write_locked();
  offer.review = *m_open;
  return offer;
}

void ReviewKeeper::forget() {
  std::lock_guard lock(m_mutex);
  m_loaded = true;
  m_open.reset();
  m_discarded.reset();
  remove_file_locked();
}

void ReviewKeeper::load_locked() {
  if (m_loaded) return;
  m_loaded = true;
  if (m_path.empty()) return;
  // A file that cannot be used counts as no review; the next one replaces it.
  auto stored = read_json_file(*m_fs, m_path);
  if (!stored || !stored->is_object()) return;
  const auto rows = stored->find("rows");
  const auto summary = stored->find("summary");
  if (rows == stored->end() || !is_review_rows(*rows) || rows->empty()) return;
  if (summary == stored->end() || !summary->is_object()) return;
  m_open = std::move(*stored);
}

void ReviewKeeper::write_locked() {
  // Saving never reports: should the disk refuse, the review still lives for this run.
  if (!m_path.empty() && m_open) save_json_file(*m_fs, m_path, *m_open);
}

void ReviewKeeper::remove_file_locked() {
  if (!m_path.empty()) m_fs->remove_file(m_path);
}

bool ReviewKeeper::in_place(const json& review) const {
  // Runs with the mutex held, so the callback must not call back into this keeper.
  const std::vector<std::string> inboxes = m_inbox_folders();
  const json& rows = review.at("rows");
  return std::ranges::all_of(
      rows, [&](const json& row) { return review_photo_in_place(*m_fs, row.at("item"), inboxes); });
}

}  // namespace mirelune
