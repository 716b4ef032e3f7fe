// Process entry: the start-up sequence, then the window loop (or browser mode without a window).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "auth/account_client.hpp"
#include "auth/http_client.hpp"
#include "common/app_paths.hpp"
#include "common/paths.hpp"
#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/folder_opener.hpp"
#include "platform/single_instance.hpp"
#include "shell/api.hpp"
#include "shell/browser_bridge.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/page_server.hpp"
#include "shell/startup.hpp"

namespace mirelune {
namespace {

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void open_in_browser(const std::string& address) {
  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

// The system this process runs on, for everything below: nothing there fetches one of its own.
Environment system_environment() {
  auto opener = scripted_folder_opener();
  return Environment{
      .files = system_file_system(),
      .now = [] { return std::chrono::system_clock::now(); },
      .folder_opener = opener ? std::move(opener) : xdg_folder_opener(),
      // None answering is a normal state: a sign-in then lasts for this run only.
      .credentials = open_system_credential_store(),
      .http = std::make_shared<HttpClient>(AccountClient::http_options()),
  };
}

[[noreturn]] void run_browser_mode(Api& api, const AppPaths& paths, const ProgramOptions& options,
                                   bool have_display, InstanceGuard& instance,
                                   const Environment& env) {
  if (auto scripted = scripted_folder_chooser(*env.files))
    api.set_window(std::move(scripted));
  else if (have_display)
    api.set_window(std::make_shared<GtkFolderChooser>(nullptr));
  else
    api.set_window(std::make_shared<NoFolderChooser>());

  const std::string address = start_browser_page(api, paths, instance, env.files).address;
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

int run(int argc, char** argv) {
  const ProgramOptions options = parse_program_options(argc, argv, true);
  std::signal(SIGPIPE, SIG_IGN);

  bool have_display = false;
  if (options.browser) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
      have_display = gtk_init_check(&argc, &argv);
  } else {
    if (!gtk_init_check(&argc, &argv))
      fail_start(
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

  // 1-4. Account client, image codec, application paths, the claim on the settings folder and
  // the bridge object.
  const Environment env = system_environment();
  const auto [paths, instance, api] = start_core(argv[0], options, open_in_browser, env);

  if (options.browser) run_browser_mode(api, paths, options, have_display, instance, env);

  // 5-6. The page server on the ui folder; listening before the window asks for the page.
  PageServerOptions server_options;
  server_options.root = paths.ui_dir;
  server_options.files = env.files;
  auto* server = start_page_server(std::move(server_options)).release();
  // 7. The window on the server's address.
  const std::string icon = join_path(join_path(paths.ui_dir, "assets"), "mirelune-light.png");
  auto* window = new WebWindow({server->port(), call_of(api), icon});
  // 8. The window's folder dialog, before any page call can need it.
  api.set_window(window->folder_chooser());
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
