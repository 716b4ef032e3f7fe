#pragma once
// The review the page has open, written to the settings folder each time the page sends it, so
// that neither a reload nor the end of the program loses the person's edits; and the review
// last thrown away, kept in memory until a new analysis starts. Either is handed back only while
// every one of its photos is still where the analysis found it.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace mirelune {

class FileSystem;

// Rows as the page keeps them: objects that each carry the review item of one photo under
// "item", with its text "src_path" and "filename". The rest of a row is the page's own.
bool is_review_rows(const json& rows);

class ReviewKeeper {
 public:
  // path "" keeps the open review in memory only. inbox_folders: the list as it is now.
  ReviewKeeper(std::shared_ptr<FileSystem> fs, std::string path,
               std::function<std::vector<std::string>()> inbox_folders);

  struct Offer {
    json review = nullptr;       // {"rows": [...], "summary": {...}} or null
    bool expired = false;        // there was one, but not all its photos are in place: it is gone
    std::size_t restorable = 0;  // proposals of the review last thrown away, 0 for none
  };

  // The review as the page holds it now. rows must pass is_review_rows.
  void keep(json rows, json summary);
  // The open review; the file is read the first time.
  Offer open();
  // The open review is thrown away: its file goes, and restore() can bring it back.
  void discard();
  // The review thrown away last becomes the open one again.
  Offer restore();
  // A confirmed batch or a new analysis: nothing of any review is kept.
  void forget();

 private:
  void load_locked();
  void write_locked();
  void remove_file_locked();
  bool in_place(const json& review) const;

  std::shared_ptr<FileSystem> m_fs;
  std::string m_path;
  std::function<std::vector<std::string>()> m_inbox_folders;
  std::mutex m_mutex;  // also orders the writes, so the file holds the last review sent
  bool m_loaded = false;
  std::optional<json> m_open;
  std::optional<json> m_discarded;
};

}  // namespace mirelune
