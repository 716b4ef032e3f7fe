#pragma once
// The bridge object. Each page-callable name maps to a handler taking the positional JSON
// arguments; every call gets exactly one answer (a value, or an error message).
#include <atomic>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_paths.hpp"
#include "common/event_hub.hpp"
#include "common/json.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"
#include "shell/bridge_dispatch.hpp"
#include "shell/method_table.hpp"

namespace mirelune {

class AccountService;
class FolderChooser;
class FolderOpener;
class ImagePreparer;

struct ApiDeps {
  AppPaths paths;
  std::shared_ptr<AccountService> account;  // null: account client unavailable
  std::shared_ptr<ImagePreparer> imaging;   // null counts as imaging unavailable
};

// The longest page id a poll or a page-loaded notification may carry.
inline constexpr std::size_t kMaxPageIdBytes = 64;

class Api {
 public:
  explicit Api(ApiDeps deps);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The one entry of every transport. Unknown names, wrong argument types and escaped
  // exceptions become an unexpected(message).
  std::expected<json, std::string> call(std::string_view method, const json& args);
  std::vector<std::string> method_names() const;

  // `_window`: the folder dialog of the window (or of browser mode). Set once before any call.
  void set_window(std::shared_ptr<FolderChooser> chooser);
  // The desktop's file manager, for open_folder. Set once before any call.
  void set_folder_opener(std::shared_ptr<FolderOpener> opener);

  // Event queue and activity log.
  void _push(std::string name, json data) { events.push(std::move(name), std::move(data)); }
  // To one page only ("" for every page): its start-up state.
  void _push_to(const std::string& page, std::string name, json data) {
    events.push_to(page, std::move(name), std::move(data));
  }
  void _log(std::string message, std::string kind = "info") {
    events.log(std::move(message), std::move(kind));
  }

  // State snapshot and start-up state.
  json _build_state();
  json get_init_state();

  // Background work (sign-in, analysis run, move batch...). The bridge owns the threads: its
  // destructor asks them to stop and joins them, so none outlives the objects it uses.
  void _spawn(std::function<void(std::stop_token)> work);
  // Called once by the process entry after the window has closed, before the process ends:
  // runs the hooks that areas registered (a move batch finishes its current photo and writes
  // its journal). Must return promptly.
  void before_exit();
  void add_exit_hook(std::function<void()> hook);

  const AppPaths& paths() const { return m_deps.paths; }
  // The processed-names register, shared by the analysis, the filing and the library methods.
  ProcessedRegister& processed_register() { return *m_register; }
  AccountService* account() const { return m_deps.account.get(); }
  const ImagePreparer* imaging() const { return m_deps.imaging.get(); }

  // Shared state. session/profile are replaced whole.
  std::shared_ptr<const json> session() const {
    std::lock_guard lock(m_record_mutex);
    return m_session;
  }
  std::shared_ptr<const json> profile() const {
    std::lock_guard lock(m_record_mutex);
    return m_profile;
  }
  void set_session(json s) {
    auto p = std::make_shared<const json>(std::move(s));
    std::lock_guard lock(m_record_mutex);
    m_session.swap(p);
  }
  void set_profile(json p) {
    auto q = std::make_shared<const json>(std::move(p));
    std::lock_guard lock(m_record_mutex);
    m_profile.swap(q);
  }
  // The session's access token, or "" when signed out.
  std::string access_token() const;

  EventHub events;
  Library library;
  // Each kind of background work has its own busy flag, so the end of one never clears the
  // other's; start_analyze refuses while either is set.
  std::atomic<bool> analysis_running{false};
  std::atomic<bool> batch_running{false};
  std::atomic<bool> _cancel_flag{false};
  std::atomic<long long> _session_processed{0};
  std::atomic<long long> _session_tokens{0};
  // The last batch of this run has been undone since it ended.
  std::atomic<bool> _session_undone{false};
  std::atomic<long long> _session_failed{0};  // items of the last batch that were not moved

 private:
  // Subsystem objects of an area live in the captures of its handlers (shared_ptr), so the
  // areas stay independent of each other.

  // Each area registers its own methods from its own file.
  void register_core_methods();      // api.cpp: poll_events, get_log, get_state, select_item, ...
  void register_library_methods();   // api_library.cpp
  void register_account_methods();   // api_account.cpp
  void register_imaging_methods();   // api_imaging.cpp: get_thumbnail
  void register_analysis_methods();  // api_analysis.cpp: start/cancel_analyze, rename_selection
  void register_filing_methods();    // api_filing.cpp: confirm_review, cancel_review, undo
  void register_desktop_methods();   // api_desktop.cpp: open_folder, check_review

  std::optional<std::string> choose_folder();  // the dialog; nothing when cancelled or absent
  // Where a category's photos are filed, once per distinct folder, in inbox-folder order.
  static std::vector<std::string> category_folders(const LibraryCopy& lib,
                                                   const std::string& category);

  ApiDeps m_deps;
  std::unique_ptr<ProcessedRegister> m_register;
  std::shared_ptr<FolderChooser> m_window;
  std::shared_ptr<FolderOpener> m_opener;
  // A plain lock around the two pointers: libstdc++ 12's atomic<shared_ptr> trips
  // ThreadSanitizer, and the lock is held only to copy or swap a pointer.
  mutable std::mutex m_record_mutex;
  std::shared_ptr<const json> m_session = std::make_shared<const json>(json::object());
  std::shared_ptr<const json> m_profile = std::make_shared<const json>(json::object());
  MethodTable m_methods;

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_threads_mutex;
  std::list<Worker> m_threads;
  bool m_stopping = false;  // guarded by m_threads_mutex; no new threads once the bridge ends
  std::mutex m_exit_mutex;
  std::vector<std::function<void()>> m_exit_hooks;
  // Sign-up, sign-in and reset requests: a few threads, a bounded wait, however many calls
  // arrive. Last, so that it ends (joining what runs) before anything its tasks use.
  static constexpr std::size_t kAccountThreads = 2;
  static constexpr std::size_t kAccountWaiting = 32;
  BridgePool m_account_work{kAccountThreads};
};

}  // namespace mirelune
