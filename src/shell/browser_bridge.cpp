/*
 * Carries the bridge over HTTP. serve_bridge puts the script, the body limit and two callbacks
 * into the page server's options; a request is then checked for host and token and sent by its
 * path to the loaded notification or to a method call. Handling a request changes no member of the
 * bridge. The scripted folder chooser stands apart and keeps its place in the answers file under
 * its own mutex.
 */
#include "shell/browser_bridge.hpp"

#include <fmt/core.h>

#include <sstream>
#include <vector>

#include "bridge_scripts.hpp"
#include "common/json_limits.hpp"

#include "platform/crypto.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {

namespace {

BridgeHttpAnswer json_answer(int status, const json& body) {
  return {status, "application/json", to_wire(body)};
}

BridgeHttpAnswer failure(int status, std::string message) {
  json body = json::object();
  body["ok"] = false;
  body["error"] = std::move(message);
  return json_answer(status, body);
}

}  // namespace

std::expected<std::string, std::string> make_token() {
  unsigned char bytes[32];
  if (!random_bytes(bytes, sizeof bytes))
    return std::unexpected("Geen willekeurige sleutel beschikbaar");
  std::string hex;
  hex.reserve(64);
  // Keeps the leading zero, so byte 10 becomes 0a and each byte gives exactly two digits.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  secure_zero(bytes, sizeof bytes);
  return hex;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // Without the empty check, a bridge built with an empty token would accept an empty header.
  return !a.empty() && equal_constant_time(a, b);
}

std::string browser_page_address(int port, std::string_view token) {
  // Browsers do not send the part after # to the server, so the token stays out of the page
  // request.
  return fmt::format("http://127.0.0.1:{}/index.html#token={}", port, token);
}

std::string_view browser_bridge_script() {
  return kBrowserBridgeScript;
}

BrowserBridge::BrowserBridge(CallFn call, std::function<void(const std::string&)> on_loaded,
                             std::string token)
    : m_call(std::move(call)), m_on_loaded(std::move(on_loaded)), m_token(std::move(token)) {}

std::optional<BridgeHttpAnswer> BrowserBridge::admit(const BridgeHttpRequest& head) const {
  // A foreign page (or a rebinding DNS name) gets nothing, and its body is never read.
  const std::string expected_host = fmt::format("127.0.0.1:{}", head.local_port);
  // The host is compared as text, port included, so localhost is refused even on the right port.
  if (head.header("Host") != expected_host || !tokens_equal(head.header(kTokenHeader), m_token))
    return failure(403, "Geweigerd");
  return std::nullopt;
}

BridgeHttpAnswer BrowserBridge::handle(const BridgeHttpRequest& request) const {
  // Checked here too, so handle does not rely on the server having called admit first.
  if (auto refusal = admit(request)) return std::move(*refusal);

  if (request.path == "/api/loaded") {
    std::string page;
    // A malformed or oversized body, or an id over 64 bytes, only leaves page empty; the
    // notification still goes through.
    if (auto body = parse_json_limited(request.body, {4, 4096}); body && body->is_object()) {
      auto it = body->find("page");
      if (it != body->end() && it->is_string() && it->get_ref<const std::string&>().size() <= 64)
        page = it->get<std::string>();
    }
    if (m_on_loaded) m_on_loaded(page);
    return json_answer(200, json{{"ok", true}});
  }
  if (request.path != "/api/call") return failure(404, "Niet gevonden");

  auto parsed = parse_bridge_request(request.body);
  if (!parsed) return failure(400, parsed.error());
  auto answer = run_call(m_call, *parsed);
  json body = json::object();
  body["ok"] = answer.has_value();
  if (answer)
    body["result"] = std::move(*answer);
  else
    body["error"] = std::move(answer.error());
  // A method that fails still gets status 200, with ok false; 400 is for a request that could not
  // be read.
  return json_answer(200, body);
}

void serve_bridge(PageServerOptions& options, const BrowserBridge& bridge) {
  options.bridge_script = std::string(browser_bridge_script());
  options.max_body = kMaxCallBytes;
  options.api = [&bridge](const BridgeHttpRequest& r) { return bridge.handle(r); };
  options.api_admit = [&bridge](const BridgeHttpRequest& head) { return bridge.admit(head); };
}

std::optional<std::string> ScriptedFolderChooser::choose_folder() {
  // Held during the read as well, so two dialogs at once cannot take the same line.
  std::lock_guard lock(m_mutex);
  // A few answers of a test; anything larger is not a list of answers.
  constexpr std::size_t kMaxAnswersBytes = 1u << 20;
  const auto text = read_whole_file(m_fs, m_file, kMaxAnswersBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i != m_next) continue;
    // Advanced before the empty check, so a blank line is used up as well.
    ++m_next;
    // getline leaves the carriage return of a CRLF file, which would make a blank line look like a
    // folder.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  }
  return std::nullopt;  // no answer left: cancelled, and a line added later is the next answer
}

}  // namespace mirelune
