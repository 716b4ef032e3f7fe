#include "shell/api.hpp"

#include <fmt/core.h>

#include <unordered_map>

#include "auth/account_service.hpp"
#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "platform/folder_opener.hpp"
#include "shell/folder_chooser.hpp"

namespace mirelune {

Api::Api(ApiDeps deps) : library(deps.paths.settings_path), m_deps(std::move(deps)) {
  library.load();
  m_register = std::make_unique<ProcessedRegister>(
      m_deps.paths.processed_path, m_deps.paths.processed_fallback_path,
      [this](const std::string& line) { _log(line, "error"); });
  register_core_methods();
  register_library_methods();
  register_account_methods();
  register_analysis_methods();
  register_imaging_methods();
  register_filing_methods();
  register_desktop_methods();
}

Api::~Api() {
  std::list<Worker> threads;
  {
    std::lock_guard lock(m_threads_mutex);
    m_stopping = true;
    threads.swap(m_threads);
  }
  for (auto& w : threads) w.thread.request_stop();
  threads.clear();  // joins
}

std::expected<json, std::string> Api::call(std::string_view method, const json& args) {
  return m_methods.call(method, args);
}

std::vector<std::string> Api::method_names() const {
  return m_methods.names();
}

void Api::set_window(std::shared_ptr<FolderChooser> chooser) {
  m_window = std::move(chooser);
}

void Api::set_folder_opener(std::shared_ptr<FolderOpener> opener) {
  m_opener = std::move(opener);
}

std::optional<std::string> Api::choose_folder() {
  if (!m_window) return std::nullopt;
  try {
    auto chosen = m_window->choose_folder();
    if (chosen && !chosen->empty()) return chosen;
  } catch (...) {
    // A dialog that fails counts as a cancel.
  }
  return std::nullopt;
}

void Api::_spawn(std::function<void(std::stop_token)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Worker> finished;
  std::lock_guard lock(m_threads_mutex);
  if (m_stopping) return;
  // Reap threads that have ended, so a long run does not collect them.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), m_threads, it);
    it = next;
  }
  m_threads.push_back(Worker{std::jthread([work = std::move(work), done](std::stop_token st) {
                               try {
                                 work(st);
                               } catch (...) {
                                 // Background work reports through events; nothing may end
                                 // the process from here.
                               }
                               done->store(true, std::memory_order_release);
                             }),
                             done});
  // `finished` joins (instantly) when it goes out of scope, after the lock is released.
}

void Api::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(m_exit_mutex);
  m_exit_hooks.push_back(std::move(hook));
}

void Api::before_exit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m_exit_mutex);
    hooks.swap(m_exit_hooks);
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}

std::string Api::access_token() const {
  auto s = session();
  if (!s || !s->is_object()) return "";
  auto it = s->find("access_token");
  return it != s->end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> Api::category_folders(const LibraryCopy& lib,
                                               const std::string& category) {
  std::string output_folder;
  if (auto it = lib.settings.find("output_folder"); it != lib.settings.end() && it->is_string())
    output_folder = it->get<std::string>();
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

json Api::_build_state() {
  const LibraryCopy lib = library.copy();

  // Every distinct path is listed once per snapshot, all of them side by side.
  std::vector<std::string> to_list;
  std::unordered_map<std::string, std::size_t> index_of;
  auto slot = [&](const std::string& path) {
    auto [it, fresh] = index_of.try_emplace(path, to_list.size());
    if (fresh) to_list.push_back(path);
    return it->second;
  };
  std::vector<std::size_t> folder_slots;
  for (const auto& f : lib.inbox_folders) folder_slots.push_back(slot(f));
  std::vector<std::vector<std::size_t>> category_slots;
  for (const auto& cat : lib.categories) {
    auto& slots = category_slots.emplace_back();
    for (const auto& loc : category_folders(lib, cat)) slots.push_back(slot(loc));
  }
  const std::vector<std::size_t> counts = count_image_entries_each(to_list);

  json folder_counts = json::object();
  for (std::size_t i = 0; i < lib.inbox_folders.size(); ++i)
    folder_counts[lib.inbox_folders[i]] = counts[folder_slots[i]];
  json cat_counts = json::object();
  for (std::size_t i = 0; i < lib.categories.size(); ++i) {
    std::size_t sum = 0;
    for (std::size_t k : category_slots[i]) sum += counts[k];
    if (sum > 0) cat_counts[lib.categories[i]] = sum;
  }

  json locations = json::object();
  for (const auto& [cat, folder] : lib.category_locations) locations[cat] = folder;

  auto session_rec = session();
  auto profile_rec = profile();
  json email = nullptr;
  if (profile_rec && profile_rec->is_object()) {
    auto it = profile_rec->find("email");
    if (it != profile_rec->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      email = *it;
  }
  if (email.is_null() && session_rec && session_rec->is_object()) {
    auto it = session_rec->find("email");
    if (it != session_rec->end() && it->is_string()) email = *it;
  }
  json name = nullptr;
  if (profile_rec && profile_rec->is_object()) {
    auto it = profile_rec->find("naam");
    if (it != profile_rec->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      name = *it;
  }
  long long processed = _session_processed.load();
  long long tokens = _session_tokens.load();

  json state = json::object();
  state["inbox_folders"] = lib.inbox_folders;
  state["selected_inbox_folders"] = lib.selected_inbox_folders;
  state["categories"] = lib.categories;
  state["folder_counts"] = std::move(folder_counts);
  state["cat_counts"] = std::move(cat_counts);
  state["category_locations"] = std::move(locations);
  state["stat_processed"] = processed != 0 ? json(processed) : json(nullptr);
  state["stat_tokens"] = tokens != 0 ? json(tokens) : json(nullptr);
  state["has_undo"] = path_exists(paths().undo_path);
  state["api_configured"] = session_rec && session_rec->is_object() && !session_rec->empty();
  state["email"] = std::move(email);
  state["settings"] = lib.settings;
  // Added after the fixed keys: the profile's name for the header, and whether the batch the
  // figures describe has been undone.
  state["name"] = std::move(name);
  state["stat_undone"] = processed != 0 && _session_undone.load();
  // After the fixed keys: how many items of the last batch were not moved, null when none.
  const long long failed = _session_failed.load();
  state["stat_failed"] = failed != 0 ? json(failed) : json(nullptr);
  return state;
}

json Api::get_init_state() {
  const json needs_login = {{"needs_login", true}};
  AccountService* acc = account();
  if (!acc) return needs_login;
  try {
    json s = acc->restore_session();
    if (!s.is_object() || s.empty()) return needs_login;
    auto uid = s.find("user_id");
    if (uid == s.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty())
      return needs_login;
    json p = acc->get_profile(uid->get<std::string>());
    if (!p.is_object() || p.empty()) return needs_login;
    set_session(std::move(s));
    set_profile(std::move(p));
    json out = json::object();
    out["needs_login"] = false;
    json state = _build_state();
    for (auto& [key, value] : state.items()) out[key] = std::move(value);
    return out;
  } catch (...) {
    return needs_login;
  }
}

void Api::register_core_methods() {
  // The page's own id (from its bridge script) gives it its own cursor on the queue.
  m_methods.add("poll_events", [this](std::optional<std::string> id) {
    const std::string page = id.value_or("");
    if (page.size() > kMaxPageIdBytes) throw ArgError("Argument 1 is geen geldige pagina");
    return events.poll(page);
  });
  m_methods.add("get_log", [this] { return events.log_entries(); });
  m_methods.add("get_state", [this] { return _build_state(); });
  // The item id is accepted and has no effect.
  m_methods.add("select_item", [this] { return _build_state(); });
  m_methods.add("get_init_state", [this] { return get_init_state(); });
}

}  // namespace mirelune
