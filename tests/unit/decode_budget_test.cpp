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

TEST(DecodeBudget, WhatFitsRunsTogetherTheRestWaitsAndTooLargeRunsAlone) {
  DecodeBudget budget(100);
  budget.acquire(60);
  budget.acquire(40);  // fits beside the first
  std::atomic<int> stage{0};
  mirelune::testing::StartLine started(1);
  std::jthread waiter([&] {
    started.count_down();
    budget.acquire(30);  // no room until something is released
    stage = 1;
    budget.release(30);
    budget.acquire(500);  // larger than the whole budget: only once nothing else runs
    stage = 2;
    budget.release(500);
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 0);
  budget.release(40);
  while (stage.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);  // 60 still held
  budget.release(60);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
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
      {2048 * MB, std::nullopt, 128},       // a sixteenth
      {4096 * MB, std::nullopt, 256},       // two of the largest decodes at once
      {65536 * MB, std::nullopt, 256},      // no more than that pays
      {512 * MB, std::string("400"), 400},  // the setting wins
      {4096 * MB, std::string("1"), 32},    // within its bounds
      {4096 * MB, std::string("99999999999999999999"), 2048},
      {4096 * MB, std::string("veel"), 256},  // not a number: as if unset
      {4096 * MB, std::string("-5"), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("-") + " " + std::to_string(c.available.value_or(0) / MB));
    EXPECT_EQ(DecodeBudget::size_for(c.available, c.setting), c.mb * MB);
  }
}

}  // namespace
}  // namespace mirelune
