#include "shell/browser_bridge.hpp"

#include <fmt/core.h>

#include <fstream>

#include <vector>
#include "common/json_limits.hpp"

#include "platform/crypto.hpp"

namespace mirelune {

namespace {

constexpr std::string_view kBridgeScript =
    R"JS(// Browser mode: the bridge over HTTP, with the run's token from the page address.
(() => {
  'use strict';
  if (window.mirelune) return;
  const match = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  const token = match ? match[1] : '';
  // This load's own id: each page gets its own events, and its own start-up state.
  const page = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
    b.toString(16).padStart(2, '0')).join('');
  const post = (path, body) =>
    fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mirelune-Token': token },
      body: JSON.stringify(body),
    });
  const call = async (method, ...args) => {
    let response;
    try {
      response = await post('/api/call', { method, args });
    } catch (e) {
      throw new Error('Geen verbinding met Mirelune');
    }
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (answer && answer.ok === true) return answer.result;
    if (answer && typeof answer.error === 'string') throw new Error(answer.error);
    throw new Error(`Onverwacht antwoord van Mirelune (${response.status})`);
  };
  Object.defineProperty(window, 'mirelune', { value: Object.freeze({ call, page }) });
  const loaded = () => post('/api/loaded', { page }).catch(() => {});
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
})();
)JS";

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
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  secure_zero(bytes, sizeof bytes);
  return hex;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  return !a.empty() && equal_constant_time(a, b);
}

std::string browser_page_address(int port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/index.html#token={}", port, token);
}

std::string_view browser_bridge_script() {
  return kBridgeScript;
}

BrowserBridge::BrowserBridge(CallFn call, std::function<void(const std::string&)> on_loaded,
                             std::string token)
    : m_call(std::move(call)), m_on_loaded(std::move(on_loaded)), m_token(std::move(token)) {}

std::optional<BridgeHttpAnswer> BrowserBridge::admit(const BridgeHttpRequest& head) const {
  // A foreign page (or a rebinding DNS name) gets nothing, and its body is never read.
  const std::string expected_host = fmt::format("127.0.0.1:{}", head.local_port);
  if (head.header("Host") != expected_host || !tokens_equal(head.header(kTokenHeader), m_token))
    return failure(403, "Geweigerd");
  return std::nullopt;
}

BridgeHttpAnswer BrowserBridge::handle(const BridgeHttpRequest& request) const {
  if (auto refusal = admit(request)) return std::move(*refusal);

  if (request.path == "/api/loaded") {
    std::string page;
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
  return json_answer(200, body);
}

void serve_bridge(PageServerOptions& options, const BrowserBridge& bridge) {
  options.bridge_script = std::string(browser_bridge_script());
  options.max_body = kMaxCallBytes;
  options.api = [&bridge](const BridgeHttpRequest& r) { return bridge.handle(r); };
  options.api_admit = [&bridge](const BridgeHttpRequest& head) { return bridge.admit(head); };
}

std::optional<std::string> ScriptedFolderChooser::choose_folder() {
  std::lock_guard lock(m_mutex);
  std::ifstream in(m_file, std::ios::binary);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i != m_next) continue;
    ++m_next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  }
  return std::nullopt;  // no answer left: cancelled, and a line added later is the next answer
}

}  // namespace mirelune
