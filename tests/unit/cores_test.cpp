#include "platform/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace mirelune {
namespace {

// taskset narrows the mask a process starts with; a thread narrowed the same way sees what the
// pinned program would see.
TEST(UsableCores, FollowTheAffinityMaskNotTheMachine) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mine)));

  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  std::size_t pinned = 0, threads = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = usable_cores();
    threads = compute_threads(2, 12);
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(threads, 2u);  // never below the pool's floor
}

}  // namespace
}  // namespace mirelune
