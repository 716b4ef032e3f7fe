/*
 * Turns a message from the page into one answer: the text is parsed into a request, the call
 * function runs it, and the result or error goes back as text. WindowBridge refuses bad messages
 * at once and leaves the rest to its BridgePool, whose threads share one queue under a mutex.
 * Parsing and calling report failure as a value, so a throwing method does not end a bridge
 * thread.
 */
#include "shell/bridge_dispatch.hpp"

#include <fmt/core.h>

#include <exception>
#include <utility>

#include "common/json_limits.hpp"
#include "shell/origin.hpp"

namespace mirelune {

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  auto parsed = parse_json_limited(text, {kMaxCallDepth, kMaxCallBytes});
  if (!parsed) {
    switch (parsed.error()) {
      case JsonRefusal::too_large:
        // The shift turns bytes into whole MB: 8388608 bytes are shown as 8.
        return std::unexpected(
            fmt::format("Ongeldige aanroep: groter dan {} MB", kMaxCallBytes >> 20));
      case JsonRefusal::too_deep:
        return std::unexpected(
            fmt::format("Ongeldige aanroep: dieper genest dan {} niveaus", kMaxCallDepth));
      case JsonRefusal::invalid:
        break;
    }
    return std::unexpected("Ongeldige aanroep: geen JSON-object");
  }
  json body = std::move(*parsed);
  if (!body.is_object()) return std::unexpected("Ongeldige aanroep: geen JSON-object");
  auto method = body.find("method");
  if (method == body.end() || !method->is_string())
    return std::unexpected("Ongeldige aanroep: methodenaam ontbreekt");
  BridgeRequest request{method->get<std::string>(), json::array()};
  // Absent and null args both keep the empty array set above, so the call function gets a list
  // either way.
  if (auto args = body.find("args"); args != body.end() && !args->is_null()) {
    if (!args->is_array())
      return std::unexpected("Ongeldige aanroep: argumenten moeten een lijst zijn");
    // Moved, not copied: a confirm carries thousands of items.
    request.args = std::move(*args);
  }
  return request;
}

std::expected<json, std::string> run_call(const CallFn& call, const BridgeRequest& request) {
  try {
    return call(request.method, request.args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Interne fout: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Interne fout"));
  }
}

std::string to_wire(const json& value) {
  // The -1 keeps the text on one line; without the replace handler, dump would throw on invalid
  // UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

BridgePool::BridgePool(std::size_t threads) {
  // With no threads, posted tasks would wait forever.
  if (threads == 0) threads = 1;
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

BridgePool::~BridgePool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_ready.notify_all();
  for (auto& t : m_threads) t.join();
}

void BridgePool::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_ready.notify_one();
}

bool BridgePool::try_post(std::function<void()> task, std::size_t max_waiting) {
  {
    std::lock_guard lock(m_mutex);
    // Counts only queued tasks, not running ones: with a limit of 2 a third waiting task is
    // refused, and 0 refuses every task.
    if (m_tasks.size() >= max_waiting) return false;
    m_tasks.push_back(std::move(task));
  }
  m_ready.notify_one();
  return true;
}

void BridgePool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_stopping) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // Runs outside the lock, so other threads can take tasks meanwhile and the task itself may
    // post. No exception may leave it, since that would terminate the process.
    task();
  }
}

WindowBridge::WindowBridge(CallFn call, int port, std::size_t threads)
    : m_call(std::move(call)), m_port(port), m_pool(threads) {}

void WindowBridge::handle(std::string_view page_uri, std::string_view message,
                          std::function<void(BridgeReply)> reply) {
  if (!is_page_origin(page_uri, m_port)) {
    reply({false, "Geweigerd: de aanroep komt niet van de eigen pagina"});
    return;
  }
  auto request = parse_bridge_request(message);
  if (!request) {
    reply({false, request.error()});
    return;
  }
  // The task owns its parsed request, because the message view may be gone when it runs. It also
  // uses m_call, which outlives it: m_pool is declared last, so it is destroyed, and its threads
  // joined, first.
  m_pool.post([this, request = std::move(*request), reply = std::move(reply)] {
    auto answer = run_call(m_call, request);
    if (answer)
      reply({true, to_wire(*answer)});
    else
      reply({false, answer.error()});
  });
}

}  // namespace mirelune
