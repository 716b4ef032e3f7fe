/*
 * Holds the library settings in memory and mirrors them in a JSON file. load builds a fresh state
 * from the file over the defaults and swaps it in; readers then take copies under the shared lock.
 * The editing methods hand a change to edit, which applies it under the exclusive lock, takes a
 * snapshot as one JSON document and writes that to disk after readers are let in again. Two
 * mutexes order this: m_save_mutex for whole saves, and inside it m_mutex for the data.
 */
#include "library/library.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "common/json_file.hpp"
#include "common/json_limits.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mirelune {

namespace {

// These names belong to the lists in LibraryCopy. document_locked leaves out an option stored
// under one of them, so it cannot stand in for the list in the file.
constexpr const char* kLibraryKeys[] = {"inbox_folders", "selected_inbox_folders", "categories",
                                        "category_locations"};

// Length in bytes of the compact form, with non-ASCII text counted as UTF-8. The replace handler
// matters: with the default one, dump throws on invalid UTF-8.
std::size_t printed_size(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

bool is_library_key(const std::string& key) {
  return std::ranges::any_of(kLibraryKeys, [&](const char* k) { return key == k; });
}

// The text elements of a JSON array; anything else (a text where an array belongs, numbers in
// the array) is left out.
std::vector<std::string> texts_of(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Starting from json::array() makes an empty list print as [] and not as null.
json to_array(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The listed category that a disk ignoring letter case would file into the same folder.
const std::string* same_folder_category(const std::vector<std::string>& categories,
                                        const std::string& name) {
  // The result points into categories, so it holds only until that vector changes; same_category
  // copies the text while it still has the lock.
  const std::string key = name_key(name);
  for (const auto& c : categories)
    if (name_key(c) == key) return &c;
  return nullptr;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::ranges::find(v, s) != v.end();
}

}  // namespace

bool json_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      // Only emptiness counts, so the texts "0" and "false" are on, as is the array [0] below.
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// These keys also steer load, which takes from the file just the options named here and in
// kOptionalOptions. An option that must survive a restart has to be in one of the two.
json default_settings() {
  json s = json::object();
  s["language"] = "nl";
  s["add_exif_date"] = false;
  s["create_subfolders"] = false;
  s["detect_duplicates"] = false;
  s["show_thumbnails"] = true;
  s["allow_reprocessing"] = false;
  s["output_folder"] = "";
  return s;
}

namespace {

// Options beyond the defaults: off while absent, so a first run's file keeps its form and a
// library without them keeps the five formats and IFD0's DateTime; kept by load once set.
constexpr const char* kOptionalOptions[] = {"heic_photos", "tiff_photos", "capture_date"};

}  // namespace

// Takes no lock, so it serves a copy of the settings as well as photo_formats, which calls it with
// the lock held.
PhotoFormats photo_formats_of(const json& settings) {
  auto on = [&](const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && json_truthy(*it);
  };
  return {.heic = on("heic_photos"), .tiff = on("tiff_photos")};
}

const std::vector<std::string>& default_categories() {
  static const std::vector<std::string> cats = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};
  return cats;
}

// Until load runs, the options have their defaults but the category list is empty. The file system
// is kept by reference and must outlive this object.
Library::Library(FileSystem& fs, std::string settings_path)
    : m_fs(fs), m_path(std::move(settings_path)) {
  m_data.settings = default_settings();
}

void Library::load() {
  json file = load_json_object(m_fs, m_path);
  // Filled aside without a lock, so readers see either the old state or the complete new one, and
  // the exclusive lock at the end covers just a move.
  LibraryCopy d;
  d.settings = json::object();
  const json defaults = default_settings();
  for (const auto& [key, def] : defaults.items()) {
    auto it = file.find(key);
    // A value in the file is taken whatever its type, even null; json_truthy sorts that out when
    // the option is read.
    d.settings[key] = it != file.end() ? *it : def;
  }
  for (const char* key : kOptionalOptions)
    if (auto it = file.find(key); it != file.end()) d.settings[key] = *it;
  if (auto it = file.find("inbox_folders"); it != file.end()) d.inbox_folders = texts_of(*it);
  // Repeats are dropped and the first place is kept: [a, b, a] becomes [a, b].
  if (auto it = file.find("selected_inbox_folders"); it != file.end()) {
    for (auto& s : texts_of(*it))
      if (!contains(d.selected_inbox_folders, s)) d.selected_inbox_folders.push_back(std::move(s));
  }
  if (auto it = file.find("categories"); it != file.end()) d.categories = texts_of(*it);
  // A missing key, a value of the wrong type and an empty list all end here, so a list saved empty
  // comes back as the defaults at the next load.
  if (d.categories.empty()) d.categories = default_categories();
  if (auto it = file.find("category_locations"); it != file.end() && it->is_object()) {
    for (const auto& [cat, folder] : it->items())
      if (folder.is_string()) d.category_locations.emplace_back(cat, folder.get<std::string>());
  }
  std::unique_lock lock(m_mutex);
  m_data = std::move(d);
}

LibraryCopy Library::copy() const {
  std::shared_lock lock(m_mutex);
  return m_data;
}

json Library::settings() const {
  std::shared_lock lock(m_mutex);
  return m_data.settings;
}

// A stored null and an absent option look the same to the caller.
json Library::setting(const std::string& key) const {
  std::shared_lock lock(m_mutex);
  auto it = m_data.settings.find(key);
  return it != m_data.settings.end() ? *it : json(nullptr);
}

bool Library::option_on(const std::string& key) const {
  return json_truthy(setting(key));
}

PhotoFormats Library::photo_formats() const {
  std::shared_lock lock(m_mutex);
  return photo_formats_of(m_data.settings);
}

std::vector<std::string> Library::categories() const {
  std::shared_lock lock(m_mutex);
  return m_data.categories;
}

std::vector<std::string> Library::inbox_folders() const {
  std::shared_lock lock(m_mutex);
  return m_data.inbox_folders;
}

// With inbox folders [a, b, c] and the selection [c, x, a] the result is [a, c]: the inbox list
// sets the order, and x, selected but not listed, is left out.
std::vector<std::string> Library::selected_listed_folders() const {
  std::shared_lock lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& f : m_data.inbox_folders)
    if (contains(m_data.selected_inbox_folders, f)) out.push_back(f);
  return out;
}

std::optional<std::string> Library::custom_location(const std::string& category) const {
  std::shared_lock lock(m_mutex);
  // An entry with an empty folder means no custom location, the same answer as having no entry.
  for (const auto& [cat, folder] : m_data.category_locations)
    if (cat == category) return folder.empty() ? std::nullopt : std::optional(folder);
  return std::nullopt;
}

// The change runs with m_mutex held exclusively, and that mutex is not recursive: a change must
// work on the LibraryCopy it is given and never call a Library method that locks.
template <typename F>
void Library::edit(bool save, F&& change) {
  // The save lock orders whole edit-and-write steps, so the file always ends up holding the
  // latest state; readers wait only for the in-memory change, never for the disk.
  std::lock_guard save_lock(m_save_mutex);
  json doc;
  {
    std::unique_lock lock(m_mutex);
    // change must stay on the left of &&. With the operands swapped, a true save would skip the
    // call and the edit would be lost.
    if (!change(m_data) && !save) return;
    // Taken under the same lock as the change, so no other edit can slip in between.
    doc = document_locked();
  }
  save_json_file(m_fs, m_path, doc);
}

std::expected<void, std::string> Library::save_setting(const std::string& key, json value) {
  std::string name = sanitize_utf8(key);
  if (name.empty()) return std::unexpected("de naam van de instelling is leeg");
  if (name.size() > kMaxSettingKeyBytes)
    return std::unexpected(
        fmt::format("de naam van de instelling is langer dan {} tekens", kMaxSettingKeyBytes));
  // Depth is checked before the value is printed, because dump recurses once per level of nesting.
  if (json_depth(value) > kMaxSettingDepth)
    return std::unexpected(
        fmt::format("de waarde is dieper genest dan {} niveaus", kMaxSettingDepth));
  // Measured before edit takes its locks, so printing a large value holds up no reader.
  const std::size_t value_bytes = printed_size(value);
  if (value_bytes > kMaxSettingValueBytes)
    return std::unexpected(
        fmt::format("de waarde is groter dan {} kB", kMaxSettingValueBytes >> 10));
  bool fits = true;
  // Saved whenever the option is set, even to the value it had; a refusal writes nothing.
  edit(false, [&](LibraryCopy& d) {
    // The size the options would have, without printing them all again.
    std::size_t total = printed_size(d.settings) + value_bytes + name.size() + 4;
    // For a new name the 4 above stands for two quotes, a colon and a comma: {"a":1} has 7 bytes,
    // and bc with the value true makes 7 + 4 + 2 + 4 = 17, the length of {"a":1,"bc":true}. For an
    // option already set, its old value was counted in total, so the subtraction cannot wrap below
    // zero.
    if (auto it = d.settings.find(name); it != d.settings.end()) total -= printed_size(*it);
    if (total > kMaxSettingsBytes) {
      fits = false;
      return false;
    }
    // Moved from only after the size check has passed; name and value are spent from here on.
    d.settings[std::move(name)] = std::move(value);
    return true;
  });
  if (!fits)
    return std::unexpected(fmt::format("alle instellingen samen zouden groter worden dan {} kB",
                                       kMaxSettingsBytes >> 10));
  return {};
}

// An empty folder stays in the settings as "", which json_truthy counts as not set.
void Library::set_output_folder(const std::string& folder) {
  edit(true, [&](LibraryCopy& d) {
    d.settings["output_folder"] = sanitize_utf8(folder);
    return true;
  });
}

// The folder need not be in the inbox list; selected_listed_folders filters when reading.
void Library::toggle_inbox_folder(const std::string& folder, bool checked) {
  std::string f = sanitize_utf8(folder);
  edit(true, [&](LibraryCopy& d) {
    auto& sel = d.selected_inbox_folders;
    if (checked) {
      if (!contains(sel, f)) sel.push_back(f);
    } else {
      std::erase(sel, f);
    }
    return true;
  });
}

bool Library::add_inbox_folder(const std::string& folder) {
  std::string f = sanitize_utf8(folder);
  bool added = false;
  edit(false, [&](LibraryCopy& d) {
    // A folder already listed keeps its selection as it is, so adding it again does not select it
    // anew, and nothing is written.
    if (contains(d.inbox_folders, f)) return false;
    d.inbox_folders.push_back(f);
    if (!contains(d.selected_inbox_folders, f)) d.selected_inbox_folders.push_back(f);
    // The assignment both tells the caller and, as the return value, makes edit save.
    return added = true;
  });
  return added;
}

void Library::remove_inbox_folder(const std::string& folder) {
  edit(true, [&](LibraryCopy& d) {
    // Erases all equal entries, since load keeps repeats in this list.
    std::erase(d.inbox_folders, folder);
    std::erase(d.selected_inbox_folders, folder);
    return true;
  });
}

bool Library::add_category(const std::string& trimmed_name) {
  std::string name = sanitize_utf8(trimmed_name);
  if (name.empty()) return false;
  bool added = false;
  edit(false, [&](LibraryCopy& d) {
    // Checked under the same exclusive lock as the append, so two threads adding the same name
    // cannot both succeed.
    if (same_folder_category(d.categories, name)) return false;
    d.categories.push_back(name);
    return added = true;
  });
  return added;
}

// The answer can be out of date once the lock is released; add_category does its own check.
std::optional<std::string> Library::same_category(const std::string& name) const {
  std::shared_lock lock(m_mutex);
  const std::string* same = same_folder_category(m_data.categories, sanitize_utf8(name));
  return same ? std::optional(*same) : std::nullopt;
}

void Library::remove_category(const std::string& cat) {
  edit(true, [&](LibraryCopy& d) {
    std::erase(d.categories, cat);
    // Without this, a category added later under the same name would take over the old folder.
    std::erase_if(d.category_locations, [&](const auto& e) { return e.first == cat; });
    return true;
  });
}

void Library::change_category_location(const std::string& cat, const std::string& folder) {
  std::string c = sanitize_utf8(cat), f = sanitize_utf8(folder);
  edit(true, [&](LibraryCopy& d) {
    for (auto& [k, v] : d.category_locations)
      if (k == c) {
        v = f;
        // Leaving here keeps a single entry for the category; the append below is for one that has
        // none yet.
        return true;
      }
    d.category_locations.emplace_back(c, f);
    return true;
  });
}

// The caller holds m_mutex, shared or exclusive; edit calls this under its exclusive lock, where
// document would lock a second time.
json Library::document_locked() const {
  json doc = json::object();
  for (const auto& [key, value] : m_data.settings.items())
    if (!is_library_key(key)) doc[key] = value;
  doc["inbox_folders"] = to_array(m_data.inbox_folders);
  doc["selected_inbox_folders"] = to_array(m_data.selected_inbox_folders);
  doc["categories"] = to_array(m_data.categories);
  json locations = json::object();
  for (const auto& [cat, folder] : m_data.category_locations) locations[cat] = folder;
  doc["category_locations"] = std::move(locations);
  return doc;
}

json Library::document() const {
  std::shared_lock lock(m_mutex);
  return document_locked();
}

void Library::save() const {
  std::lock_guard save_lock(m_save_mutex);
  // The snapshot is taken after m_save_mutex is held; taken earlier, it could overwrite the file
  // of a newer edit. document releases m_mutex before the write begins.
  save_json_file(m_fs, m_path, document());
}

void Library::save_locked() const {
  save_json_file(m_fs, m_path, document_locked());
}

}  // namespace mirelune
