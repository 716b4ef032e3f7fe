#pragma once
// The start-up steps both process entries share (the Linux window program and the Windows
// program in browser mode): options, the account client, the image codec, browser mode's page
// server and bridge, and the end of the process.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_paths.hpp"
#include "platform/environment.hpp"
#include "shell/browser_bridge.hpp"
#include "shell/page_server.hpp"

namespace mirelune {

class AccountService;
class FileSystem;
class Api;
class FolderChooser;
class FolderOpener;
class ImagePreparer;
class InstanceGuard;

struct ProgramOptions {
  bool browser = false;
  bool open_page = true;
};

// The arguments after the program's name, as UTF-8. --help and --version answer and end the
// process; an unknown option ends it with status 2. `window` says whether this build has a
// window of its own (otherwise it always runs in browser mode).
ProgramOptions parse_program_options(int argc, const char* const* argv, bool window);

// A start-up failure with no way on: said on standard error, then the process ends.
[[noreturn]] void fail_start(const std::string& message);

// Step 1. Null: the account client is unavailable for this run.
std::shared_ptr<AccountService> set_up_account_client(const Environment& env);
// Step 2. Null: imaging is unavailable for this run.
std::shared_ptr<ImagePreparer> check_imaging(const char* argv0, FileSystem& fs);

CallFn call_of(Api& api);
// Every load gets its own initState, to that page alone when the notification names it.
std::function<void(const std::string&)> page_loaded_hook(Api& api);

std::unique_ptr<PageServer> start_page_server(PageServerOptions options);

// Opens a page address in the user's browser, without waiting for it.
using PageOpener = std::function<void(const std::string& address)>;

// How the first copy answers a later start that wants its window in front.
inline constexpr std::string_view kWindowAnswer = "venster";

// Settings, journal and register belong to one process at a time: a later start hands over to
// the copy that runs (bringing its window forward, or printing its page address and opening it
// with `open_page` when the options ask for that) and ends. Returns the guard the first copy
// keeps for its life.
InstanceGuard& claim_settings_folder(const AppPaths& paths, const ProgramOptions& options,
                                     const PageOpener& open_page);

// Steps 1 to 4 of every start, on the environment the process entry made: the account client
// and the image codec (a failure of either only limits this run), the application paths, this
// process's claim on the settings folder (see claim_settings_folder), and the bridge object,
// whose construction loads the settings and which is never destroyed (see end_process).
struct StartedCore {
  AppPaths paths;
  InstanceGuard& instance;
  Api& api;
};
StartedCore start_core(const char* argv0, const ProgramOptions& options,
                       const PageOpener& open_page, Environment env);

// Browser mode: the bridge on the page server, its address printed as the first line of
// standard output and handed to later starts. Both live for the whole process.
struct BrowserPage {
  const BrowserBridge* bridge;
  const PageServer* server;
  std::string address;
};
BrowserPage start_browser_page(Api& api, const AppPaths& paths, InstanceGuard& instance,
                               std::shared_ptr<FileSystem> fs);

// The answers automation gives for the folder dialog (MIRELUNE_FOLDER_CHOICES, read on `fs`)
// and the record it keeps of opened folders (MIRELUNE_OPENED_FOLDERS); null when not asked for.
std::shared_ptr<FolderChooser> scripted_folder_chooser(FileSystem& fs);
std::shared_ptr<FolderOpener> scripted_folder_opener();

// Closing ends the process at once: no destructor runs while background threads still use the
// objects; the exit hooks let a move batch finish its current photo first.
[[noreturn]] void end_process(Api& api);

}  // namespace mirelune
