#pragma once
// What both transports of the bridge share: the call function, the request form
// {"method": name, "args": [...]}, and the pool of bridge threads that runs window calls.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace mirelune {

// Api::call, or a stand-in in tests.
using CallFn = std::function<std::expected<json, std::string>(std::string_view, const json&)>;

struct BridgeRequest {
  std::string method;
  json args;  // always an array
};

// Bounds of one call's JSON, whichever transport carries it.
inline constexpr std::size_t kMaxCallBytes = 8u << 20;
inline constexpr std::size_t kMaxCallDepth = 64;

// Reads {"method": text, "args": array (may be absent)}; the error is a Dutch message.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// Runs call and turns any exception into an error, so every call has exactly one answer.
std::expected<json, std::string> run_call(const CallFn& call, const BridgeRequest& request);

// JSON text for the page; invalid UTF-8 in texts is replaced, never thrown.
std::string to_wire(const json& value);

// A fixed set of threads taking tasks in order. The destructor drops tasks not yet started and
// joins; in the program it is never destroyed (the process ends without destructors).
class BridgePool {
 public:
  explicit BridgePool(std::size_t threads);
  ~BridgePool();
  BridgePool(const BridgePool&) = delete;
  BridgePool& operator=(const BridgePool&) = delete;
  void post(std::function<void()> task);
  // Posts unless `max_waiting` tasks already wait for a thread; false then.
  bool try_post(std::function<void()> task, std::size_t max_waiting);

 private:
  void run();
  std::mutex m_mutex;
  // A plain flag rather than the threads' stop tokens: see docs/threads.md on stop callbacks.
  std::condition_variable m_ready;
  bool m_stopping = false;  // guarded by m_mutex
  std::deque<std::function<void()>> m_tasks;
  std::vector<std::thread> m_threads;
};

struct BridgeReply {
  bool ok = false;
  std::string text;  // ok: the answer as JSON text; otherwise the error message
};

// The window's side of the bridge, free of GTK: checks where the message came from, runs the
// call on a bridge thread and hands exactly one reply to `reply` (on that thread, or at once on
// the caller's thread when the message is refused).
class WindowBridge {
 public:
  WindowBridge(CallFn call, int port, std::size_t threads = 8);
  void handle(std::string_view page_uri, std::string_view message,
              std::function<void(BridgeReply)> reply);

 private:
  CallFn m_call;
  int m_port;
  BridgePool m_pool;
};

}  // namespace mirelune
