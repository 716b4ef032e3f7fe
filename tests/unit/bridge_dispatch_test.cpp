/*
 * Follows a page's request through the bridge: the text is parsed into a method and arguments, a
 * WindowBridge runs the handler it was given, and the outcome goes to the sink passed along with
 * the request. The parser and the output encoder are tested by direct calls. The bridge tests pass
 * a page address, a request text and a sink, and then look at the replies. Since replies can come
 * from bridge threads, Replies guards its list with a mutex and lets a test wait until enough have
 * arrived.
 */
#include "shell/bridge_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "start_line.hpp"

namespace mirelune {
namespace {

using namespace std::chrono_literals;

TEST(BridgeRequest, ReadsMethodAndArgs) {
  auto r = parse_bridge_request(R"({"method":"toggle_inbox_folder","args":["/a",true]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "toggle_inbox_folder");
  EXPECT_EQ(r->args.dump(), R"(["/a",true])");
  // A missing args member reads as an empty array, so a handler gets an array in both cases.
  auto no_args = parse_bridge_request(R"({"method":"get_state"})");
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(no_args->args, json::array());
}

TEST(BridgeRequest, RefusesMalformedRequestsWithAMessage) {
  const char* bad[] = {"",
                       "not json",
                       "[]",
                       R"("get_state")",
                       R"({"args":[]})",
                       R"({"method":7})",
                       R"({"method":"get_state","args":{"a":1}})",
                       R"({"method":"get_state","args":"x"})",
                       R"({"method":"x")"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = parse_bridge_request(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(BridgeWire, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(to_wire(json("a\xff"
                         "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<BridgeReply> got;
  std::function<void(BridgeReply)> sink() {
    // The sink captures this, so the Replies object must outlive every call that may still answer.
    return [this](BridgeReply r) {
      {
        std::lock_guard lock(mutex);
        got.push_back(std::move(r));
      }
      arrived.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // False when fewer came within the limit, which only a lost answer explains.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate also covers replies that came before the wait began. It accepts more than n,
    // so a caller that needs an exact number has to check the count itself.
    return arrived.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

TEST(WindowBridge, ForeignPageIsRefusedWithoutRunningTheCall) {
  std::atomic<int> calls{0};
  WindowBridge bridge(
      [&](std::string_view, const json&) -> std::expected<json, std::string> {
        ++calls;
        return json(nullptr);
      },
      5000);
  Replies replies;
  bridge.handle("http://localhost:5000/index.html", R"({"method":"get_state"})", replies.sink());
  bridge.handle("about:blank", R"({"method":"get_state"})", replies.sink());
  // Counted without waiting: a refusal has to be delivered before handle returns.
  ASSERT_EQ(replies.count(), 2u);
  for (auto& r : replies.got) EXPECT_FALSE(r.ok);
  EXPECT_EQ(calls.load(), 0);
}

TEST(WindowBridge, EveryCallIsAnsweredExactlyOnce) {
  Replies replies;
  {
    WindowBridge bridge(
        [](std::string_view method, const json& args) -> std::expected<json, std::string> {
          if (method == "echo") return args;
          if (method == "boom") throw std::runtime_error("kapot");
          return std::unexpected(std::string("Onbekende methode: ") + std::string(method));
        },
        5000, 3);
    const std::string page = "http://127.0.0.1:5000/index.html";
    bridge.handle(page, R"({"method":"echo","args":[1,"x"]})", replies.sink());
    bridge.handle(page, R"({"method":"nope"})", replies.sink());
    bridge.handle(page, R"({"method":"boom"})", replies.sink());
    bridge.handle(page, "{", replies.sink());
    ASSERT_TRUE(replies.wait_for(4)) << replies.count() << " answers";
  }  // the bridge threads are joined here: any second answer has been given by now
  ASSERT_EQ(replies.count(), 4u);
  // Replies can arrive in any order, so they are looked up by text. The fourth, for the unfinished
  // JSON, counts only towards the total.
  std::map<std::string, bool> by_text;
  for (auto& r : replies.got) by_text[r.text] = r.ok;
  EXPECT_TRUE(by_text.at(R"([1,"x"])"));
  EXPECT_FALSE(by_text.at("Onbekende methode: nope"));
  EXPECT_FALSE(by_text.at("Interne fout: kapot"));
}

TEST(WindowBridgeConcurrency, SlowCallDoesNotHoldUpPolling) {
  testing::StartLine released(1);
  WindowBridge bridge(
      [&](std::string_view method, const json&) -> std::expected<json, std::string> {
        // A dialog the user leaves open.
        if (method == "add_inbox_folder") released.wait();
        return json::array();
      },
      5000, 4);
  // Locals are destroyed in reverse order, so the guard must be declared after the bridge. On a
  // normal run the gate is counted down twice, which it has to accept.
  struct Release {
    testing::StartLine& gate;
    ~Release() { gate.count_down(); }  // before the pool joins, even when an assertion fails
  } guard{released};
  const std::string page = "http://127.0.0.1:5000/index.html";
  std::promise<void> slow_done;
  bridge.handle(page, R"({"method":"add_inbox_folder"})",
                [&](BridgeReply) { slow_done.set_value(); });
  for (int i = 0; i < 20; ++i) {
    // A promise can be set only once, so each poll gets its own.
    std::promise<BridgeReply> polled;
    bridge.handle(page, R"({"method":"poll_events"})",
                  [&](BridgeReply r) { polled.set_value(std::move(r)); });
    auto f = polled.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "poll " << i << " was held up";
    EXPECT_EQ(f.get().text, "[]");
  }
  released.count_down();
  EXPECT_EQ(slow_done.get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace mirelune
