/*
 * Builds the shared services and the areas on top of them, then passes each page call to the
 * method table the areas have filled. The constructor fixes the order: dependencies first, then
 * the loaded settings, then the areas, which hold references and raw pointers to what Api owns. A
 * page load is answered from a background thread, and the destructor joins those threads while the
 * areas still exist.
 */
#include "shell/api.hpp"

#include <chrono>

#include "filing/naming.hpp"
#include "imaging/image_preparer.hpp"
#include "platform/file_system.hpp"
#include "platform/local_time.hpp"
#include "shell/account_area.hpp"
#include "shell/analysis_area.hpp"
#include "shell/core_area.hpp"
#include "shell/desktop_area.hpp"
#include "shell/filing_area.hpp"
#include "shell/imaging_area.hpp"
#include "shell/library_area.hpp"
#include "shell/review_area.hpp"

namespace mirelune {
namespace {

// Without imaging the photos still go out as they are, read through the same file system.
ApiDeps with_imaging(ApiDeps deps) {
  // Runs before any other member is built, so m_deps.imaging is never null afterwards and the
  // constructor can dereference it without a test.
  if (!deps.imaging) deps.imaging = std::make_shared<ImagePreparer>(*deps.env.files, false);
  return deps;
}

std::function<std::tm()> local_clock(const WallClock& now) {
  // Wrapping an empty clock would give a function that looks set but has no clock to call, so an
  // empty one is passed on as empty.
  if (!now) return nullptr;
  return [now] { return local_time(std::chrono::system_clock::to_time_t(now())); };
}

// The cast drops the fraction: a clock at 12.9 seconds after the epoch gives 12.
std::function<std::int64_t()> unix_seconds(const WallClock& now) {
  if (!now) return nullptr;
  return [now] {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  };
}

}  // namespace

// Members are built in the order the header declares them, whatever the order here. m_events comes
// right after m_deps, so the callbacks that log or announce find it ready, and m_library and
// m_sign_in precede the members that refer to them. Moving a declaration can break this.
Api::Api(ApiDeps deps)
    : m_deps(with_imaging(std::move(deps))),
      m_library(*m_deps.env.files, m_deps.paths.settings_path),
      m_register(*m_deps.env.files, m_deps.paths.processed_path,
                 m_deps.paths.processed_fallback_path,
                 [this](const std::string& line) { m_events.log(line, "error"); }),
      m_session(m_sign_in, m_deps.account.get(), unix_seconds(m_deps.env.now),
                [this] { AccountArea::announce_session_ended(m_events); }),
      m_reviews(m_deps.env.files, m_deps.paths.review_path,
                [this] { return m_library.inbox_folders(); }),
      m_snapshot(*m_deps.env.files, m_library, m_sign_in, m_figures, m_deps.paths.undo_path) {
  // Loaded before the areas are made, so that they start from the stored settings.
  m_library.load();
  FileSystem& files = *m_deps.env.files;
  const std::function<std::tm()> local_now = local_clock(m_deps.env.now);
  const ImagePreparer* imaging = m_deps.imaging.get();
  // May be null, unlike imaging. Both raw pointers stay valid because m_deps shares ownership for
  // as long as Api lives.
  AccountService* account = m_deps.account.get();
  m_core = std::make_unique<CoreArea>(m_methods, m_events, m_snapshot);
  m_library_area =
      std::make_unique<LibraryArea>(m_methods, m_library, m_register, m_events, m_snapshot);
  m_account =
      std::make_unique<AccountArea>(m_methods, account, m_events, m_sign_in, m_session, m_snapshot);
  m_analysis = std::make_unique<AnalysisArea>(m_methods, AnalysisArea::Deps{.events = m_events,
                                                                            .files = files,
                                                                            .local_now = local_now,
                                                                            .library = m_library,
                                                                            .processed = m_register,
                                                                            .busy = m_busy,
                                                                            .work = m_work,
                                                                            .session = m_session,
                                                                            .reviews = m_reviews,
                                                                            .imaging = *imaging,
                                                                            .account = account});
  m_imaging = std::make_unique<ImagingArea>(m_methods, imaging);
  m_filing = std::make_unique<FilingArea>(m_methods, FilingArea::Deps{.paths = m_deps.paths,
                                                                      .files = m_deps.env.files,
                                                                      .local_now = local_now,
                                                                      .now = m_deps.env.now,
                                                                      .events = m_events,
                                                                      .library = m_library,
                                                                      .processed = m_register,
                                                                      .busy = m_busy,
                                                                      .figures = m_figures,
                                                                      .work = m_work,
                                                                      .snapshot = m_snapshot,
                                                                      .reviews = m_reviews,
                                                                      .imaging = imaging});
  // The review gets a namer of its own, but over the same files, library, imaging and clock as the
  // other areas.
  m_review = std::make_unique<ReviewArea>(m_methods, m_events, m_reviews,
                                          DestinationNamer(files, m_library, imaging, local_now));
  m_desktop = std::make_unique<DesktopArea>(m_methods, files, m_library, m_deps.env.folder_opener);
}

Api::~Api() {
  // Members end in reverse order of declaration, so m_work by itself would end only after the
  // areas. A task from page_loaded could then still be using m_account when it is gone.
  m_work.stop();
}

std::expected<json, std::string> Api::call(std::string_view method, const json& args) {
  return m_methods.call(method, args);
}

std::vector<std::string> Api::method_names() const {
  return m_methods.names();
}

void Api::set_window(std::shared_ptr<FolderChooser> chooser) {
  m_library_area->set_window(std::move(chooser));
}

void Api::page_loaded(const std::string& page) {
  // Joined before the task is spawned, so that the page has its cursor by the time initState is
  // pushed.
  if (!page.empty()) m_events.join(page);
  // page is copied, as the reference may end before the task runs. The stop token is ignored: a
  // fetch once begun runs to its end, and the destructor waits for it.
  m_work.spawn([this, page](const std::stop_token&) {
    m_events.push_to(page, "initState", m_account->init_state());
  });
}

void Api::before_exit() {
  m_work.before_exit();
}

}  // namespace mirelune
