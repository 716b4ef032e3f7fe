// Process entry on Windows: the start-up sequence, then browser mode (the page in the user's
// browser) until the console is closed or Ctrl+C is pressed. The program has no window of its
// own here yet; docs/windows.md says how a WebView2 window takes browser mode's place.
#include <windows.h>
// After windows.h, which they build on.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/account_client.hpp"
#include "auth/http_client.hpp"
#include "common/app_paths.hpp"
#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/folder_opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/win_text.hpp"
#include "shell/api.hpp"
#include "shell/startup.hpp"
#include "shell/win/folder_dialog.hpp"

namespace mirelune {
namespace {

HANDLE g_stop = nullptr;
// The page is before the user in their browser: a start that hands over leaves nothing to read.
bool g_page_opened = false;

BOOL WINAPI on_console_event(DWORD event) {
  SetEvent(g_stop);
  // Closing the console, logging off or shutting down ends the process once this returns:
  // wait here so that the main thread ends it first, after a move has finished its photo.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

void open_in_browser(const std::string& address) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", to_wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  g_page_opened = result > 32;
  if (!g_page_opened)
    std::fputs("mirelune: de browser kon niet worden geopend; open het adres hierboven zelf.\n",
               stderr);
}

// Started from the Start menu or Explorer, the program has a console of its own, which closes
// with it: a start that ends early (a failure, another copy running) waits for Enter first, so
// its message can be read, unless it handed over and opened the running copy's page. The normal
// end (end_process) runs no exit handlers.
void keep_console_for_last_words() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;  // a console someone else opened
  std::atexit([] {
    if (g_page_opened) return;
    std::fputs("Druk op Enter om dit venster te sluiten.\n", stderr);
    std::fflush(stderr);
    std::getchar();
  });
}

// The command line as UTF-8: the narrow one is in the ANSI code page and loses characters.
std::vector<std::string> utf8_arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(from_wide(wide[i]));
  LocalFree(wide);
  if (args.empty()) args.emplace_back("mirelune");
  return args;
}

// The system this process runs on, for everything below: nothing there fetches one of its own.
Environment system_environment() {
  auto opener = scripted_folder_opener();
  return Environment{
      .files = system_file_system(),
      .now = [] { return std::chrono::system_clock::now(); },
      .folder_opener = opener ? std::move(opener) : explorer_folder_opener(),
      // None answering is a normal state: a sign-in then lasts for this run only.
      .credentials = open_system_credential_store(),
      .http = std::make_shared<HttpClient>(AccountClient::http_options()),
  };
}

int run() {
  // The first line is the page address, byte for byte as on Linux (no CR before the LF), and
  // the Dutch texts reach the console as they are.
  _setmode(_fileno(stdout), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  keep_console_for_last_words();
  const std::vector<std::string> args = utf8_arguments();
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const ProgramOptions options =
      parse_program_options(static_cast<int>(argv.size()), argv.data(), false);

  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop) fail_start("kan niet starten: geen stopsignaal beschikbaar");
  SetConsoleCtrlHandler(on_console_event, TRUE);

  // 1-4. Account client, image codec, application paths, the claim on the settings folder and
  // the bridge object.
  const Environment env = system_environment();
  const auto [paths, instance, api] = start_core(argv[0], options, open_in_browser, env);
  auto chooser = scripted_folder_chooser(*env.files);
  api.set_window(chooser ? std::move(chooser) : std::make_shared<WindowsFolderChooser>());

  // 5-7. The page server with the bridge, and the page in the browser.
  const std::string address = start_browser_page(api, paths, instance, env.files).address;
  std::fputs("Mirelune draait. Sluit dit venster of druk op Ctrl+C om te stoppen.\n", stderr);
  std::fflush(stderr);
  if (options.open_page) open_in_browser(address);

  WaitForSingleObject(g_stop, INFINITE);
  end_process(api);
}

}  // namespace
}  // namespace mirelune

int main() {
  return mirelune::run();
}
