#pragma once
// The library settings: options, inbox folders and their selection, categories and custom
// category folders. Guarded by a shared_mutex; readers get consistent copies.
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/image_files.hpp"
#include "common/json.hpp"

namespace mirelune {

class FileSystem;

// An option counts as on (a folder option as set) unless false, null, 0, "", [] or {}.
bool json_truthy(const json& value);

json default_settings();  // DEFAULT_SETTINGS, in order

// The formats beyond the five that the options switch on, from a copy of the settings.
PhotoFormats photo_formats_of(const json& settings);

// Bounds of what save_setting takes: the key's length in bytes, the value's levels of nesting
// and printed size, and the printed size of all options together.
inline constexpr std::size_t kMaxSettingKeyBytes = 64;
inline constexpr std::size_t kMaxSettingDepth = 8;
inline constexpr std::size_t kMaxSettingValueBytes = 16u << 10;
inline constexpr std::size_t kMaxSettingsBytes = 64u << 10;
const std::vector<std::string>& default_categories();  // DEFAULT_CATEGORIES

struct LibraryCopy {
  json settings;  // object, key order kept
  std::vector<std::string> inbox_folders;
  std::vector<std::string> selected_inbox_folders;
  std::vector<std::string> categories;
  std::vector<std::pair<std::string, std::string>> category_locations;  // insertion order
};

class Library {
 public:
  Library(FileSystem& fs, std::string settings_path);

  // Reads settings.json tolerantly; any fault gives the defaults. Called once at construction
  // of the bridge.
  void load();

  // Consistent copies for readers on any thread.
  LibraryCopy copy() const;
  json settings() const;
  json setting(const std::string& key) const;  // null when absent
  bool option_on(const std::string& key) const;
  PhotoFormats photo_formats() const;
  std::vector<std::string> categories() const;
  std::vector<std::string> inbox_folders() const;
  // Inbox folders in list order that are also selected.
  std::vector<std::string> selected_listed_folders() const;
  // Custom location of a category when set and non-empty.
  std::optional<std::string> custom_location(const std::string& category) const;

  // Editing; each saves the file where the bridge method says so.
  // Refused, with a Dutch reason and nothing changed, when the key or value exceeds the
  // bounds below: the key set stays open, but no call can make the file large.
  std::expected<void, std::string> save_setting(const std::string& key, json value);
  void set_output_folder(const std::string& folder);  // also clears with ""
  void toggle_inbox_folder(const std::string& folder, bool checked);
  bool add_inbox_folder(const std::string& folder);  // true when appended (and saved)
  void remove_inbox_folder(const std::string& folder);
  // True when appended (and saved): not when a listed category differs from it in letter case
  // alone, since a disk that ignores case would file both into one folder.
  bool add_category(const std::string& trimmed_name);
  // The listed category that add_category would take `name` for, if any.
  std::optional<std::string> same_category(const std::string& name) const;
  void remove_category(const std::string& cat);
  void change_category_location(const std::string& cat, const std::string& folder);

  // Writes all five fields in the file's form (atomic replace); never reports failure.
  void save() const;
  // The object that save() writes: the options, then the four library keys.
  json document() const;

 private:
  void save_locked() const;  // caller holds the lock (shared or exclusive)
  json document_locked() const;
  // Applies change (returns whether it changed anything) under the exclusive lock, then saves
  // when something changed or `save` asks for it regardless.
  template <typename F>
  void edit(bool save, F&& change);

  FileSystem& m_fs;
  std::string m_path;
  mutable std::mutex m_save_mutex;  // taken before m_mutex, never inside it
  mutable std::shared_mutex m_mutex;
  LibraryCopy m_data;
};

}  // namespace mirelune
