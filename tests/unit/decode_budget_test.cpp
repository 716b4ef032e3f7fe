#include "imaging/decode_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace mirelune
