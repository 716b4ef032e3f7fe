#pragma once
// Browser mode: the bridge carried over HTTP on the page server, for test automation and
// machines without a web view. Guarded by a random per-run token and an exact Host check.
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge_dispatch.hpp"
#include "shell/folder_chooser.hpp"
#include "shell/page_server.hpp"

namespace mirelune {

class FileSystem;

inline constexpr std::string_view kTokenHeader = "X-Mirelune-Token";

// 32 random bytes from the system's generator, as 64 lower-case hex digits.
std::expected<std::string, std::string> make_token();
// Compares in time that depends only on the lengths.
bool tokens_equal(std::string_view a, std::string_view b);

// "http://127.0.0.1:{port}/index.html#token={token}"
std::string browser_page_address(int port, std::string_view token);

// The page's bridge over fetch: window.mirelune.call(method, ...args) → Promise, and the
// page-loaded notification. Served as /bridge.js in browser mode only.
std::string_view browser_bridge_script();

class BrowserBridge {
 public:
  // on_loaded is called for every page-loaded notification and must return at once.
  // It gets the page's id from the notification ("" when it carries none).
  BrowserBridge(CallFn call, std::function<void(const std::string& page)> on_loaded,
                std::string token);

  // The token and Host check, on the head alone: a refusal, or nothing when admitted.
  std::optional<BridgeHttpAnswer> admit(const BridgeHttpRequest& head) const;
  // POST /api/call and /api/loaded. The call runs on the calling (server worker) thread.
  BridgeHttpAnswer handle(const BridgeHttpRequest& request) const;
  const std::string& token() const { return m_token; }

 private:
  CallFn m_call;
  std::function<void(const std::string& page)> m_on_loaded;
  std::string m_token;
};

// Browser mode on a page server: its script, its calls and its head check. The bridge must
// outlive the server.
void serve_bridge(PageServerOptions& options, const BrowserBridge& bridge);

// The folder dialog for automation: the lines of a file are the answers, one per dialog, in
// order; an empty line or no line left means cancelled. The file is read again at every
// dialog, so a test may append answers while the program runs.
class ScriptedFolderChooser : public FolderChooser {
 public:
  ScriptedFolderChooser(FileSystem& fs, std::string file) : m_fs(fs), m_file(std::move(file)) {}
  std::optional<std::string> choose_folder() override;

 private:
  FileSystem& m_fs;
  std::string m_file;
  std::mutex m_mutex;
  std::size_t m_next = 0;
};

// A dialog that is always cancelled, for browser mode without a display.
class NoFolderChooser : public FolderChooser {
 public:
  std::optional<std::string> choose_folder() override { return std::nullopt; }
};

}  // namespace mirelune
