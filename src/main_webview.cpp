// Process entry: the start-up sequence, then the window loop (or browser mode without a window).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "auth/account_service.hpp"
#include "auth/config.hpp"
#include "common/app_paths.hpp"
#include "imaging/image_preparer.hpp"
#include "platform/folder_opener.hpp"
#include "platform/single_instance.hpp"
#include "shell/account_area.hpp"
#include "shell/api.hpp"
#include "shell/browser_bridge.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/page_server.hpp"

namespace mirelune {
namespace {

struct Options {
  bool browser = false;
  bool open_page = true;
};

// Step 1. Null: the account client is unavailable for this run.
std::shared_ptr<AccountService> set_up_account_client() {
  std::string why;
  auto account = make_account_client(&why);
  if (!account) std::fprintf(stderr, "mirelune: accounts unavailable: %s\n", why.c_str());
  return account;
}

// Step 2. Null: imaging is unavailable for this run.
std::shared_ptr<ImagePreparer> check_imaging(const char* argv0) {
  if (!ImagePreparer::init_codec(argv0)) return nullptr;
  return std::make_shared<ImagePreparer>(true);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "mirelune: %s\n", message.c_str());
  std::exit(1);
}

// Every load gets its own initState, to that page alone when the notification names it
// (another tab's view is left as it is).
std::function<void(const std::string&)> page_loaded_hook(Api& api) {
  return [&api](const std::string& page) { api.page_loaded(page); };
}

CallFn call_of(Api& api) {
  return [&api](std::string_view method, const json& args) { return api.call(method, args); };
}

std::unique_ptr<PageServer> start_page_server(PageServerOptions options) {
  auto server = PageServer::start(std::move(options));
  if (!server) fail(server.error());
  return std::move(*server);
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Closing ends the process at once: no destructor runs while background threads still use the
// objects; the exit hooks let a move batch finish its current photo first.
[[noreturn]] void end_process(Api& api) {
  api.before_exit();
  std::fflush(stdout);
  std::quick_exit(0);
}

void open_in_browser(const std::string& address) {
  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

// How the first copy answers a later start: "venster" when it brought its window forward, or
// "browser " and its page address.
constexpr std::string_view kWindowAnswer = "venster";
constexpr std::string_view kBrowserAnswer = "browser ";

// Settings, journal and register belong to one process at a time: a later start hands over to
// the copy that runs and ends. Returns the guard the first copy keeps for its life.
InstanceGuard& claim_settings_folder(const AppPaths& paths, const Options& options) {
  auto claim = claim_instance(paths.settings_dir);
  if (auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&claim)) return *guard->release();
  if (std::holds_alternative<FirstCopyUnreachable>(claim))
    fail(
        fmt::format("Mirelune draait al met de instellingen in {}, maar dat programma reageert "
                    "niet. Sluit het eerst en start Mirelune dan opnieuw.",
                    paths.settings_dir));
  const std::string& answer = std::get<FirstCopyAnswer>(claim).text;
  if (answer.starts_with(kBrowserAnswer)) {
    const std::string address = answer.substr(kBrowserAnswer.size());
    // The page address comes first on standard output, as from the copy that runs.
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "mirelune: Mirelune draait al; dit is het adres van zijn pagina.\n");
    if (options.open_page) open_in_browser(address);
  } else {
    std::fprintf(stderr, "mirelune: Mirelune draait al; het venster is naar voren gehaald.\n");
  }
  std::exit(0);
}

[[noreturn]] void run_browser_mode(Api& api, const AppPaths& paths, const Options& options,
                                   bool have_display, InstanceGuard& instance) {
  auto token = make_token();
  if (!token) fail(token.error());
  // Lives for the whole process, like the server that calls it.
  auto* bridge = new BrowserBridge(call_of(api), page_loaded_hook(api), *token);

  if (const char* choices = std::getenv("MIRELUNE_FOLDER_CHOICES"); choices && *choices)
    api.set_window(std::make_shared<ScriptedFolderChooser>(choices));
  else if (have_display)
    api.set_window(std::make_shared<GtkFolderChooser>(nullptr));
  else
    api.set_window(std::make_shared<NoFolderChooser>());
  if (const char* opened = std::getenv("MIRELUNE_OPENED_FOLDERS"); opened && *opened)
    api.set_folder_opener(recording_folder_opener(opened));
  else
    api.set_folder_opener(xdg_folder_opener());

  PageServerOptions server_options;
  server_options.root = paths.ui_dir;
  serve_bridge(server_options, *bridge);
  auto server = start_page_server(std::move(server_options)).release();

  const std::string address = browser_page_address(server->port(), bridge->token());
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  instance.serve([address] { return std::string(kBrowserAnswer) + address; });
  if (options.open_page) open_in_browser(address);

  if (have_display) {
    // The loop only serves the folder dialogs; a signal ends it.
    gtk_main();
  } else {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
  }
  end_process(api);
}

constexpr const char* USAGE = "Gebruik: mirelune [--browser [--no-open]] | --help | --version\n";

constexpr const char* HELP =
    "Mirelune ordent foto's: het stelt voor elke foto in je inboxmappen een categorie en een\n"
    "naam voor, laat je die nakijken en zet de foto's daarna in mappen per categorie.\n"
    "\n"
    "  --browser    toon de pagina in de webbrowser in plaats van in een eigen venster; het\n"
    "               adres (met een eenmalige sleutel) staat op de eerste regel van de uitvoer\n"
    "  --no-open    met --browser: open de browser niet zelf\n"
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
    "               map met de meegeleverde bestanden (de map ui)\n"
    "\n"
    "Meer in man mirelune.\n";

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      options.browser = true;
    } else if (arg == "--no-open") {
      options.open_page = false;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      std::fputs("\n", stdout);
      std::fputs(HELP, stdout);
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } else if (arg == "--version") {
      std::printf("mirelune %s\n", MIRELUNE_VERSION);
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } else {
      std::fprintf(stderr, "mirelune: onbekende optie: %s\n", argv[i]);
      std::fputs(USAGE, stderr);
      std::fputs("Meer uitleg: mirelune --help\n", stderr);
      std::exit(2);
    }
  }
  return options;
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  bool have_display = false;
  if (options.browser) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
      have_display = gtk_init_check(&argc, &argv);
  } else {
    if (!gtk_init_check(&argc, &argv))
      fail(
          "kan geen venster openen: geen beeldscherm gevonden (zonder venster: mirelune "
          "--browser)");
    have_display = true;
  }
  if (have_display) {
    g_set_application_name("Mirelune");
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
  } else {
    // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }

  // 1-2. Account client and image codec; a failure of either only limits this run.
  std::shared_ptr<AccountService> account = set_up_account_client();
  std::shared_ptr<ImagePreparer> imaging = check_imaging(argv[0]);
  // 3. Application paths, and this process's claim on the settings folder.
  const AppPaths paths = compute_app_paths();
  InstanceGuard& instance = claim_settings_folder(paths, options);
  // Once this copy is the one that runs; the activity log says it too (the account area), for
  // whoever started us without a terminal.
  if (account && !account->remembers_sign_in())
    std::fprintf(stderr, "mirelune: %s\n", kSignInNotRemembered);
  // 4. The bridge object; its construction loads the settings. Never destroyed (see end_process).
  Api& api = *new Api(ApiDeps{paths, std::move(account), std::move(imaging)});

  if (options.browser) run_browser_mode(api, paths, options, have_display, instance);

  // 5-6. The page server on the ui folder; listening before the window asks for the page.
  PageServerOptions server_options;
  server_options.root = paths.ui_dir;
  auto* server = start_page_server(std::move(server_options)).release();
  // 7. The window on the server's address.
  const std::string icon =
      (std::filesystem::path(paths.ui_dir) / "assets" / "mirelune-light.png").string();
  auto* window = new WebWindow({server->port(), call_of(api), icon});
  // 8. The window's folder dialog, before any page call can need it.
  api.set_window(window->folder_chooser());
  api.set_folder_opener(xdg_folder_opener());
  // 9. The page-loaded hook.
  window->on_page_loaded([hook = page_loaded_hook(api)] { hook(""); });
  instance.serve([window] {
    window->present();
    return std::string(kWindowAnswer);
  });
  // 10. The window loop, until the user closes the window.
  window->run();
  end_process(api);
}

}  // namespace
}  // namespace mirelune

int main(int argc, char** argv) {
  return mirelune::run(argc, argv);
}
