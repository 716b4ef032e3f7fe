/*
 * Takes a process from its arguments and environment to a running Api and, in browser mode, to a
 * served page with a printed address. start_core borrows the environment for the account and
 * imaging steps, claims the settings folder, and only then moves the environment into the Api.
 * start_browser_page builds on the Api and guard that come out of it. The guard, Api, bridge and
 * page server are deliberately left without an owner, so references to them stay good until the
 * process ends.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "auth/account_service.hpp"
#include "auth/config.hpp"
#include "common/app_paths.hpp"
#include "imaging/image_preparer.hpp"
#include "platform/app_locations.hpp"
#include "platform/folder_opener.hpp"
#include "platform/single_instance.hpp"
#include "shell/account_area.hpp"
#include "shell/api.hpp"

namespace mirelune {
namespace {

constexpr const char* kUsageWindow =
    "Gebruik: mirelune [--browser [--no-open]] | --help | --version\n";
// Leaves out --browser, which the parser still accepts in a build without a window.
constexpr const char* kUsageBrowser = "Gebruik: mirelune [--no-open] | --help | --version\n";

constexpr const char* kAbout =
    "Mirelune ordent foto's: het stelt voor elke foto in je inboxmappen een categorie en een\n"
    "naam voor, laat je die nakijken en zet de foto's daarna in mappen per categorie.\n"
    "\n";
constexpr const char* kBrowserOptionWindow =
    "  --browser    toon de pagina in de webbrowser in plaats van in een eigen venster; het\n"
    "               adres (met een eenmalige sleutel) staat op de eerste regel van de uitvoer\n"
    "  --no-open    met --browser: open de browser niet zelf\n";
constexpr const char* kBrowserOptionOnly =
    "  --browser    toon de pagina in de webbrowser (hier altijd zo); het adres (met een\n"
    "               eenmalige sleutel) staat op de eerste regel van de uitvoer\n"
    "  --no-open    open de browser niet zelf\n";
constexpr const char* kRest =
    "  --help       toon deze hulp\n"
    "  --version    toon het versienummer\n"
    "\n"
    "Omgeving:\n"
    "  MIRELUNE_SUPABASE_URL, MIRELUNE_SUPABASE_ANON_KEY\n"
    "               adres en publieke sleutel van de backend voor accounts en classificatie\n"
    "  MIRELUNE_RESET_PAGE_URL\n"
    "               de pagina waar de herstelmail voor een nieuw wachtwoord naartoe leidt\n"
    "  APPDATA      map voor de instellingen (anders de thuismap), in de submap BeeldSchikker\n"
    "  MIRELUNE_RESOURCE_DIR\n"
    "               map met de meegeleverde bestanden (de map ui)\n";

}  // namespace

// Arguments take effect from left to right, and the first one that ends the process decides:
// "--help --bad" prints the help, while "--bad --help" ends with status 2.
ProgramOptions parse_program_options(int argc, const char* const* argv, bool window) {
  ProgramOptions options;
  options.browser = !window;
  const char* usage = window ? kUsageWindow : kUsageBrowser;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      options.browser = true;
    } else if (arg == "--no-open") {
      // Only recorded here. claim_settings_folder reads it when handing over; start_browser_page
      // opens no page itself.
      options.open_page = false;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kAbout, stdout);
      std::fputs(window ? kBrowserOptionWindow : kBrowserOptionOnly, stdout);
      std::fputs(kRest, stdout);
      if (window) std::fputs("\nMeer in man mirelune.\n", stdout);
      // The text may still sit in the buffer, so the flush is where a failed write shows; the
      // caller then sees status 1 instead of 0.
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } else if (arg == "--version") {
      std::printf("mirelune %s\n", MIRELUNE_VERSION);
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } else {
      std::fprintf(stderr, "mirelune: onbekende optie: %s\n", argv[i]);
      std::fputs(usage, stderr);
      std::fputs("Meer uitleg: mirelune --help\n", stderr);
      std::exit(2);
    }
  }
  return options;
}

void fail_start(const std::string& message) {
  std::fprintf(stderr, "mirelune: %s\n", message.c_str());
  // std::exit does not unwind the stack: local objects of the callers are not destroyed.
  std::exit(1);
}

std::shared_ptr<AccountService> set_up_account_client(const Environment& env) {
  std::string why;
  auto account = make_account_client(env, &why);
  if (!account) std::fprintf(stderr, "mirelune: accounts unavailable: %s\n", why.c_str());
  return account;
}

std::shared_ptr<ImagePreparer> check_imaging(const char* argv0, FileSystem& fs) {
  if (!ImagePreparer::init_codec(argv0)) return nullptr;
  return std::make_shared<ImagePreparer>(fs, true);
}

CallFn call_of(Api& api) {
  // Holds `api` by reference, so the returned function must not outlive it; the Api made by
  // start_core is never deleted.
  return [&api](std::string_view method, const json& args) { return api.call(method, args); };
}

std::function<void(const std::string&)> page_loaded_hook(Api& api) {
  return [&api](const std::string& page) { api.page_loaded(page); };
}

std::unique_ptr<PageServer> start_page_server(PageServerOptions options) {
  auto server = PageServer::start(std::move(options));
  // fail_start does not return, so the dereference below is reached only with a server.
  if (!server) fail_start(server.error());
  return std::move(*server);
}

namespace {

// A later start in browser mode gets this and the page address.
constexpr std::string_view kBrowserAnswer = "browser ";

}  // namespace

InstanceGuard& claim_settings_folder(const AppPaths& paths, const ProgramOptions& options,
                                     const PageOpener& open_page) {
  auto claim = claim_instance(paths.settings_dir);
  // First copy: release() gives up ownership, so the guard's destructor never runs and the
  // returned reference stays valid.
  if (auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&claim)) return *guard->release();
  if (std::holds_alternative<FirstCopyUnreachable>(claim))
    fail_start(
        fmt::format("Mirelune draait al met de instellingen in {}, maar dat programma reageert "
                    "niet. Sluit het eerst en start Mirelune dan opnieuw.",
                    paths.settings_dir));
  const std::string& answer = std::get<FirstCopyAnswer>(claim).text;
  if (answer.starts_with(kBrowserAnswer)) {
    // The prefix includes its trailing space, so what follows is the bare address.
    const std::string address = answer.substr(kBrowserAnswer.size());
    // The page address comes first on standard output, as from the copy that runs.
    std::printf("%s\n", address.c_str());
    // Written out before open_page runs, so a reader on a pipe need not wait for the browser.
    std::fflush(stdout);
    std::fprintf(stderr, "mirelune: Mirelune draait al; dit is het adres van zijn pagina.\n");
    if (options.open_page) open_page(address);
  } else {
    // Every answer without the browser prefix lands here; the text is not compared with
    // kWindowAnswer.
    std::fprintf(stderr, "mirelune: Mirelune draait al; het venster is naar voren gehaald.\n");
  }
  // Handing over counts as success. Only the first copy ever returns from this function.
  std::exit(0);
}

StartedCore start_core(const char* argv0, const ProgramOptions& options,
                       const PageOpener& open_page, Environment env) {
  std::shared_ptr<AccountService> account = set_up_account_client(env);
  std::shared_ptr<ImagePreparer> imaging = check_imaging(argv0, *env.files);
  AppPaths paths = compute_app_paths();
  // A later start ends inside this call, so the Api, which loads the settings, is built only by
  // the copy holding the claim.
  InstanceGuard& instance = claim_settings_folder(paths, options, open_page);
  // Once this copy is the one that runs; the activity log says it too (the account area), for
  // whoever started us without a terminal.
  if (account && !account->remembers_sign_in())
    std::fprintf(stderr, "mirelune: %s\n", kSignInNotRemembered);
  // `account` and `env` are moved from here, so any use of them belongs above this line; `paths`
  // is not moved because the return still needs it.
  Api& api = *new Api(ApiDeps{paths, std::move(account), std::move(imaging), std::move(env)});
  return {std::move(paths), instance, api};
}

BrowserPage start_browser_page(Api& api, const AppPaths& paths, InstanceGuard& instance,
                               std::shared_ptr<FileSystem> fs) {
  auto token = make_token();
  if (!token) fail_start(token.error());
  auto* bridge = new BrowserBridge(call_of(api), page_loaded_hook(api), *token);
  PageServerOptions server_options;
  server_options.root = paths.ui_dir;
  server_options.files = std::move(fs);
  // Must come before the start: the options are moved into the server on the next line.
  serve_bridge(server_options, *bridge);
  auto* server = start_page_server(std::move(server_options)).release();
  // The port is asked of the running server, so the address cannot be built earlier.
  std::string address = browser_page_address(server->port(), bridge->token());
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  // Registered once the server runs, so a later start is never handed an address before that. The
  // lambda keeps its own copy because the local one is moved out in the return.
  instance.serve([address] { return std::string(kBrowserAnswer) + address; });
  return {bridge, server, std::move(address)};
}

std::shared_ptr<FolderChooser> scripted_folder_chooser(FileSystem& fs) {
  auto choices = environment_value("MIRELUNE_FOLDER_CHOICES");
  // Set but empty counts the same as not set.
  if (!choices || choices->empty()) return nullptr;
  return std::make_shared<ScriptedFolderChooser>(fs, *choices);
}

std::shared_ptr<FolderOpener> scripted_folder_opener() {
  auto opened = environment_value("MIRELUNE_OPENED_FOLDERS");
  if (!opened || opened->empty()) return nullptr;
  return recording_folder_opener(*opened);
}

void end_process(Api& api) {
  api.before_exit();
  // std::_Exit does not flush stdio buffers, so pending output would be lost without this;
  // before_exit comes earlier so that anything it prints is included.
  std::fflush(stdout);
  // Nothing is registered to run at exit, so this is quick_exit (which MinGW's runtime lacks).
  std::_Exit(0);
}

}  // namespace mirelune
