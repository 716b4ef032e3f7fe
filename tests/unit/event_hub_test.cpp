#include "common/event_hub.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace mirelune {
namespace {

TEST(EventHub, PollDrainsInOrderAndSecondPollIsEmpty) {
  EventHub hub;
  hub.push("a", 1);
  hub.log("hallo");
  json first = hub.poll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].dump(), R"({"event":"a","data":1})");
  EXPECT_EQ(first[1].dump(), R"({"event":"log","data":{"message":"hallo","kind":"info"}})");
  EXPECT_EQ(hub.poll(), json::array());
  EXPECT_EQ(hub.log_entries().dump(), R"([["hallo","info"]])");
}

// Two tabs, and a tab's reload: each page has its own cursor on the one queue.
TEST(EventHub, EveryPageGetsEveryEventAndItsOwnStartUpState) {
  EventHub hub;
  auto names = [](const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["event"]);
    return out;
  };
  using V = std::vector<std::string>;
  hub.push("before", 0);
  EXPECT_EQ(names(hub.poll("a")), V{"before"});  // the first page gets what was queued
  hub.join("b");
  hub.push_to("b", "initState", 1);
  hub.push("reviewReady", 2);
  EXPECT_EQ(names(hub.poll("a")), V{"reviewReady"});
  EXPECT_EQ(names(hub.poll("b")), V({"initState", "reviewReady"}));
  hub.push("moveComplete", 3);
  EXPECT_EQ(names(hub.poll("b")), V{"moveComplete"});
  // A's reload keeps A's id: nothing A had not fetched is lost.
  EXPECT_EQ(names(hub.poll("a")), V{"moveComplete"});
  EXPECT_EQ(hub.poll("b"), json::array());
}

// A page that went silent (a tab reloaded under an older bridge, or closed) must not make a new
// page replay everything since it last polled: the new one starts where the last poller stands.
TEST(EventHub, NewPageStartsWhereTheLastPollerStands) {
  EventHub hub;
  using V = std::vector<std::string>;
  auto names = [](const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["event"]);
    return out;
  };
  EXPECT_EQ(hub.poll("stale"), json::array());
  hub.push("progress", 1);
  hub.push("reviewReady", 2);
  EXPECT_EQ(names(hub.poll("live")), V({"progress", "reviewReady"}));
  hub.push("log", 3);
  // "live" has not fetched the log line yet, so the newcomer gets it; the finished run stays
  // behind with "stale".
  EXPECT_EQ(names(hub.poll("new")), V{"log"});
  EXPECT_EQ(names(hub.poll("stale")), V({"progress", "reviewReady", "log"}));
}

TEST(EventHub, QueueIsBoundedForPagesThatDoNotPoll) {
  EventHub hub;
  const int extra = 5;
  for (int i = 0; i < int(EventHub::kMaxQueued) + extra; ++i) hub.push("e", i);
  const json all = hub.poll();
  ASSERT_EQ(all.size(), EventHub::kMaxQueued);
  EXPECT_EQ(all[0]["data"], extra);  // the oldest went
}

// The log keeps the newest lines and says how many older ones went; every line still reaches
// the page as an event.
TEST(EventHub, LogKeepsTheNewestLinesAndCountsTheDropped) {
  struct Case {
    std::size_t lines;
    std::string first;
  };
  const std::size_t max = EventHub::kMaxLogEntries;
  for (const Case& c :
       {Case{max, "regel 0"}, Case{max + 1, "1 eerdere regel wordt niet meer bewaard"},
        Case{max + 7, "7 eerdere regels worden niet meer bewaard"}}) {
    SCOPED_TRACE(c.lines);
    EventHub hub;
    for (std::size_t i = 0; i < c.lines; ++i)
      hub.log("regel " + std::to_string(i), i + 1 == c.lines ? "success" : "info");
    const json log = hub.log_entries();
    ASSERT_EQ(log.size(), c.lines > max ? max + 1 : max);
    EXPECT_EQ(log.front(), json::array({c.first, "info"}));
    EXPECT_EQ(log.back(), json::array({"regel " + std::to_string(c.lines - 1), "success"}));
    if (c.lines > max) {
      EXPECT_EQ(log[1][0], "regel " + std::to_string(c.lines - max));
    }
    EXPECT_EQ(hub.poll().size(), c.lines);
  }
}

// With two pages polling at once, a record one poll hands over without copying must not be one
// the other is still reading: under ThreadSanitizer that would show, and a moved-from record
// would arrive empty.
TEST(EventHubConcurrency, EveryEventArrivesOnceInPerThreadOrder) {
  for (const int pages : {1, 2}) {
    SCOPED_TRACE(pages);
    EventHub hub;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<json>> seen(pages);
    for (int p = 0; p < pages; ++p) hub.join(std::to_string(p));
    std::atomic<bool> done{false};
    {
      std::vector<std::jthread> pollers;
      for (int p = 0; p < pages; ++p)
        pollers.emplace_back([&, p] {
          while (!done.load()) {
            for (auto& e : hub.poll(std::to_string(p))) seen[p].push_back(e);
          }
        });
      {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
          writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) hub.push("e", json::array({t, i}));
          });
      }
      done = true;
    }
    for (int p = 0; p < pages; ++p) {
      for (auto& e : hub.poll(std::to_string(p))) seen[p].push_back(e);
      ASSERT_EQ(seen[p].size(), std::size_t(kThreads * kEach));
      std::vector<int> next(kThreads, 0);
      for (const auto& e : seen[p]) {
        ASSERT_TRUE(e["data"].is_array()) << e.dump();
        int t = e["data"][0], i = e["data"][1];
        EXPECT_EQ(i, next[t]++);
      }
    }
  }
}

}  // namespace
}  // namespace mirelune
