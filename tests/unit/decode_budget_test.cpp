#include "imaging/decode_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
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

TEST(DecodeBudget, GivenBackBlocksAreKeptWhileARunKeepsThemAndStillCount) {
  DecodeBudget budget(100);
  auto take = [&](std::size_t bytes) {
    auto block = budget.take_block(bytes);
    EXPECT_TRUE(block.has_value());
    return block.value_or(DecodeBudget::Block{});
  };
  // Without a keeper a block is freed as it comes back.
  budget.give_back(take(60));
  EXPECT_EQ(budget.in_use(), 0u);
  {
    const DecodeBudget::KeepBlocks keep(budget);
    const DecodeBudget::Block first = take(60);
    budget.give_back(first);
    EXPECT_EQ(budget.in_use(), 60u);  // kept, and counted
    // The smallest kept block that holds the request comes back, not a new one.
    const DecodeBudget::Block again = take(50);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.size, 60u);
    budget.give_back(again);
    // One more than twice too large is not used: it would hold budget others could run in.
    const DecodeBudget::Block small = take(20);
    EXPECT_EQ(small.size, 20u);
    EXPECT_EQ(budget.in_use(), 80u);
    budget.give_back(small);
    // Kept blocks never make anyone wait: they are freed, the smallest first, to make room.
    const DecodeBudget::Block large = take(70);
    EXPECT_EQ(large.size, 70u);
    EXPECT_EQ(budget.in_use(), 70u);
    budget.give_back(large);
    budget.acquire(40);
    EXPECT_EQ(budget.in_use(), 40u);
    budget.release(40);
    budget.give_back(take(30));
    EXPECT_EQ(budget.in_use(), 30u);
  }
  EXPECT_EQ(budget.in_use(), 0u);  // the last keeper frees what is kept
}

TEST(DecodeBudget, SizedFromTheFreeMemoryAndTheSetting) {
  constexpr std::size_t MB = 1024 * 1024;
  struct Case {
    std::optional<std::size_t> available;
    std::optional<std::string> setting;
    std::size_t mb;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 96},     // the system does not tell
      {512 * MB, std::nullopt, 96},         // little free: the small peak is kept
      {1792 * MB, std::nullopt, 112},       // a sixteenth
      {2048 * MB, std::nullopt, 128},       // two of the largest decodes at once
      {65536 * MB, std::nullopt, 128},      // no more than that pays
      {512 * MB, std::string("400"), 400},  // the setting wins
      {4096 * MB, std::string("1"), 32},    // within its bounds
      {4096 * MB, std::string("99999999999999999999"), 2048},
      {4096 * MB, std::string("veel"), 128},  // not a number: as if unset
      {4096 * MB, std::string("-5"), 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("-") + " " + std::to_string(c.available.value_or(0) / MB));
    EXPECT_EQ(DecodeBudget::size_for(c.available, c.setting), c.mb * MB);
  }
}

}  // namespace
}  // namespace mirelune
