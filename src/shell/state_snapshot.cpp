#include "shell/state_snapshot.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "library/library.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "shell/batch_figures.hpp"
#include "shell/sign_in_records.hpp"

namespace mirelune {

std::vector<std::string> category_folders(const LibraryCopy& lib, const std::string& category) {
  const std::string output_folder = text_or_empty(lib.settings, "output_folder");
  std::string custom;
  for (const auto& [c, folder] : lib.category_locations)
    if (c == category) {
      custom = folder;
      break;
    }
  std::vector<std::string> locations;
  for (const auto& inbox : lib.inbox_folders) {
    std::string loc = !custom.empty()          ? custom
                      : !output_folder.empty() ? join_path(output_folder, category)
                                               : join_path(parent_folder(inbox), category);
    if (std::ranges::find(locations, loc) == locations.end()) locations.push_back(loc);
  }
  return locations;
}

void StateSnapshot::add_counts(const LibraryCopy& lib, json& state) const {
  // Every distinct path is listed once per snapshot, all of them side by side.
  std::vector<std::string> to_list;
  std::unordered_map<std::string, std::size_t> index_of;
  auto slot = [&](const std::string& path) {
    auto [it, fresh] = index_of.try_emplace(path, to_list.size());
    if (fresh) to_list.push_back(path);
    return it->second;
  };
  std::vector<std::size_t> folder_slots;
  folder_slots.reserve(lib.inbox_folders.size());
  for (const auto& f : lib.inbox_folders) folder_slots.push_back(slot(f));
  std::vector<std::vector<std::size_t>> category_slots;
  for (const auto& cat : lib.categories) {
    auto& slots = category_slots.emplace_back();
    for (const auto& loc : category_folders(lib, cat)) slots.push_back(slot(loc));
  }
  const std::vector<FolderCount> counts =
      count_image_entries_each(m_fs, to_list, photo_formats_of(lib.settings));

  json folder_counts = json::object();
  // Only folders that left files out, with the line the page shows under the folder.
  json folder_left_out = json::object();
  for (std::size_t i = 0; i < lib.inbox_folders.size(); ++i) {
    const FolderCount& count = counts[folder_slots[i]];
    folder_counts[lib.inbox_folders[i]] = count.photos;
    if (std::string text = left_out_text(count.left_out); !text.empty())
      folder_left_out[lib.inbox_folders[i]] = std::move(text);
  }
  json cat_counts = json::object();
  for (std::size_t i = 0; i < lib.categories.size(); ++i) {
    std::size_t sum = 0;
    for (std::size_t k : category_slots[i]) sum += counts[k].photos;
    if (sum > 0) cat_counts[lib.categories[i]] = sum;
  }
  state["folder_counts"] = std::move(folder_counts);
  state["folder_left_out"] = std::move(folder_left_out);
  state["cat_counts"] = std::move(cat_counts);
}

StateSnapshot::SignIn StateSnapshot::sign_in() const {
  auto session_rec = m_sign_in.session();
  auto profile_rec = m_sign_in.profile();
  // The profile's own text when it has one, else the session's address.
  auto filled = [](const std::string* text) { return text && !text->empty() ? text : nullptr; };
  const std::string* profile_email =
      profile_rec ? filled(text_member(*profile_rec, "email")) : nullptr;
  const std::string* session_email = session_rec ? text_member(*session_rec, "email") : nullptr;
  const std::string* profile_name =
      profile_rec ? filled(text_member(*profile_rec, "naam")) : nullptr;
  return SignIn{
      .configured = session_rec && session_rec->is_object() && !session_rec->empty(),
      .email = profile_email   ? json(*profile_email)
               : session_email ? json(*session_email)
                               : json(nullptr),
      .name = profile_name ? json(*profile_name) : json(nullptr),
  };
}

json StateSnapshot::missing_inbox_folders(const LibraryCopy& lib) const {
  json missing = json::array();
  for (const auto& folder : lib.inbox_folders) {
    FileStatus st;
    if (m_fs.status(folder, true, st) != FileError::none || st.type != FileType::folder)
      missing.push_back(folder);
  }
  return missing;
}

json StateSnapshot::build() const {
  const LibraryCopy lib = m_library.copy();
  json locations = json::object();
  for (const auto& [cat, folder] : lib.category_locations) locations[cat] = folder;
  const BatchFigures::Values figures = m_figures.read();
  const long long processed = figures.processed;
  const long long failed = figures.failed;
  SignIn who = sign_in();

  // The keys in the order the page has always had them: the later ones were added after it.
  json state = json::object();
  state["inbox_folders"] = lib.inbox_folders;
  state["selected_inbox_folders"] = lib.selected_inbox_folders;
  state["categories"] = lib.categories;
  add_counts(lib, state);
  state["category_locations"] = std::move(locations);
  state["stat_processed"] = processed != 0 ? json(processed) : json(nullptr);
  state["stat_tokens"] = figures.tokens != 0 ? json(figures.tokens) : json(nullptr);
  state["has_undo"] = path_exists(m_fs, m_undo_path);
  state["api_configured"] = who.configured;
  state["email"] = std::move(who.email);
  state["settings"] = lib.settings;
  // The profile's name for the header, and whether the batch the figures describe has been
  // undone.
  state["name"] = std::move(who.name);
  state["stat_undone"] = processed != 0 && figures.undone;
  // How many items of the last batch were not moved, null when none.
  state["stat_failed"] = failed != 0 ? json(failed) : json(nullptr);
  // How many photos the last undo could not put back, null when none: an undo with failures
  // is not simply "undone".
  state["stat_undo_failed"] = figures.undo_failed != 0 ? json(figures.undo_failed) : json(nullptr);
  state["missing_inbox_folders"] = missing_inbox_folders(lib);
  return state;
}

}  // namespace mirelune
