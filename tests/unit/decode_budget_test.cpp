#include "imaging/decode_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "start_line.hpp"

namespace mirelune {
namespace {

using namespace std::chrono_literals;

TEST(DecodeBudget, WhatFitsRunsTogetherTheRestWaitsAndTooLargeRunsAlone) {
  // Each wait is seen as it begins; until a release wakes it, the waiter cannot move on.
  testing::StartLine first_wait(1), second_wait(1);
  int waits = 0;  // under the budget's lock
  DecodeBudget budget(100,
                      [&](std::size_t) { (++waits == 1 ? first_wait : second_wait).count_down(); });
  budget.acquire(60);
  budget.acquire(40);  // fits beside the first
  std::atomic<int> stage{0};
  std::jthread waiter([&] {
    budget.acquire(30);  // no room until something is released
    stage = 1;
    budget.release(30);
    budget.acquire(500);  // larger than the whole budget: only once nothing else runs
    stage = 2;
    budget.release(500);
  });
  ASSERT_TRUE(first_wait.wait_for(10s)) << "30 did not wait beside 100";
  EXPECT_EQ(stage.load(), 0);
  budget.release(40);
  ASSERT_TRUE(second_wait.wait_for(10s)) << "500 did not wait beside 60";
  EXPECT_EQ(stage.load(), 1);
  budget.release(60);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(waits, 2);
}

}  // namespace
}  // namespace mirelune
