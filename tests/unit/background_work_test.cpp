#include "shell/background_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace mirelune {
namespace {

TEST(BackgroundWork, ThreadsAreReapedAndJoinedAtTheEnd) {
  std::atomic<int> finished{0};
  std::atomic<bool> saw_stop{false};
  // Work that waits on something of its own is woken by a stop hook, after its stop request.
  // Declared before the work, as they must outlive its threads.
  std::mutex m;
  std::condition_variable woken;
  bool hook_ran = false;
  {
    BackgroundWork work;
    for (int i = 0; i < 20; ++i) work.spawn([&](std::stop_token) { ++finished; });
    work.spawn([](std::stop_token) { throw std::runtime_error("mag niet ontsnappen"); });
    work.add_stop_hook([&] {
      std::lock_guard lock(m);
      hook_ran = true;
      woken.notify_all();
    });
    work.spawn([&](std::stop_token st) {
      std::unique_lock lock(m);
      woken.wait(lock, [&] { return hook_ran; });
      saw_stop = st.stop_requested();
    });
    std::vector<int> order;
    work.add_exit_hook([&] { order.push_back(1); });
    work.add_exit_hook([&] { order.push_back(2); });
    work.before_exit();
    work.before_exit();  // hooks run once
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }  // the destructor asks the last thread to stop and waits for it
  EXPECT_EQ(finished, 20);
  EXPECT_TRUE(saw_stop);
}

TEST(BackgroundWork, NothingStartsOnceStopped) {
  BackgroundWork work;
  work.stop();
  std::atomic<bool> ran{false};
  work.spawn([&](std::stop_token) { ran = true; });
  work.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirelune
