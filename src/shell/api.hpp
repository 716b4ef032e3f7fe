#pragma once
// The bridge object: the composition root of the page-callable areas and the one entry of
// every transport. Each area owns its state and registers its own methods; what several areas
// share (the event queue, the library, the sign-in, the busy flags, the background threads) is
// owned here and handed to the areas that need it. Every call gets exactly one answer.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.hpp"
#include "common/event_hub.hpp"
#include "common/json.hpp"
#include "filing/review_keeper.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"
#include "platform/environment.hpp"
#include "shell/background_work.hpp"
#include "shell/batch_figures.hpp"
#include "shell/busy.hpp"
#include "shell/method_table.hpp"
#include "shell/session_keeper.hpp"
#include "shell/sign_in_records.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {

class AccountArea;
class AccountService;
class AnalysisArea;
class CoreArea;
class DesktopArea;
class FilingArea;
class FolderChooser;
class FolderOpener;
class ImagePreparer;
class ImagingArea;
class LibraryArea;
class ReviewArea;

struct ApiDeps {
  AppPaths paths;
  std::shared_ptr<AccountService> account;  // null: account client unavailable
  std::shared_ptr<ImagePreparer> imaging;   // null counts as imaging unavailable
  Environment env;                          // its file system is never null
};

class Api {
 public:
  // Loads the settings and settles a move that a crash cut off.
  explicit Api(ApiDeps deps);
  // Asks the background threads to stop and joins them before any area ends.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Unknown names, wrong argument types and escaped exceptions become an unexpected(message).
  std::expected<json, std::string> call(std::string_view method, const json& args);
  std::vector<std::string> method_names() const;

  // The folder dialog of the window (or of browser mode). Set once before any call.
  void set_window(std::shared_ptr<FolderChooser> chooser);

  // A page has loaded: it gets its own cursor on the event queue ("" for none) and its
  // start-up state as an initState event, to that page alone when it is named. The state is
  // fetched in the background so the notification is never held up.
  void page_loaded(const std::string& page);

  // Called once by the process entry after the window has closed, before the process ends: a
  // move batch finishes its current photo and writes its journal. Returns promptly.
  void before_exit();

 private:
  // Tests set up and observe the shared state through this one seam.
  friend struct ApiTestAccess;

  ApiDeps m_deps;
  EventHub m_events;
  Library m_library;
  ProcessedRegister m_register;
  SignInRecords m_sign_in;
  SessionKeeper m_session;
  BatchFigures m_figures;
  ReviewKeeper m_reviews;
  Busy m_busy;
  StateSnapshot m_snapshot;
  MethodTable m_methods;
  BackgroundWork m_work;
  // After what they use, so that each ends first.
  std::unique_ptr<CoreArea> m_core;
  std::unique_ptr<LibraryArea> m_library_area;
  std::unique_ptr<AccountArea> m_account;
  std::unique_ptr<AnalysisArea> m_analysis;
  std::unique_ptr<ImagingArea> m_imaging;
  std::unique_ptr<FilingArea> m_filing;
  std::unique_ptr<ReviewArea> m_review;
  std::unique_ptr<DesktopArea> m_desktop;
};

}  // namespace mirelune
