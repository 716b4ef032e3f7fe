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

TEST(EventHubConcurrency, EveryEventArrivesOnceInPerThreadOrder) {
  EventHub hub;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<json> seen;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done.load()) {
      for (auto& e : hub.poll()) seen.push_back(e);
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
  poller.join();
  for (auto& e : hub.poll()) seen.push_back(e);
  ASSERT_EQ(seen.size(), std::size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : seen) {
    int t = e["data"][0], i = e["data"][1];
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
}  // namespace mirelune
