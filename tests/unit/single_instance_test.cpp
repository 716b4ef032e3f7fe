// One running copy per settings folder, both copies in this process: the lock and the channel
// behave the same whether the first copy is another process or not.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace mirelune {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Claims the folder as a first start does and hands the guard to the caller. A failed claim is
// recorded but does not stop the test, so callers must check for null before they use the guard.
std::unique_ptr<InstanceGuard> first_copy(const std::string& dir) {
  auto claim = claim_instance(dir);
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&claim);
  if (!guard) {
    ADD_FAILURE() << "no guard for " << dir;
    return nullptr;
  }
  return std::move(*guard);
}

// The answer of a later start, or what it got instead.
std::string later_start(const std::string& dir,
                        std::chrono::milliseconds wait = kWaitForFirstCopy) {
  // When the claim yields a guard, that guard ends with this function, so the folder is not kept.
  // The words in angle brackets cannot be confused with the answers the tests serve.
  auto claim = claim_instance(dir, wait);
  if (auto* answer = std::get_if<FirstCopyAnswer>(&claim)) return answer->text;
  return std::holds_alternative<FirstCopyUnreachable>(claim) ? "<unreachable>" : "<guard>";
}

// The same folder written otherwise is the same folder.
std::vector<std::string> spellings(const std::string& dir) {
  std::vector<std::string> out = {dir, dir + "/", dir + "/./"};
#ifdef _WIN32
  // Only on Windows do letter case and the direction of slashes leave the folder the same;
  // elsewhere a capitalised path names another one.
  std::string upper = dir, backslashed = dir;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  out.push_back(upper);
  out.push_back(backslashed + "\\");
#endif
  return out;
}

TEST(SingleInstance, ALaterStartGetsTheHandOverOfTheFirst) {
  TempDir dir;
  const std::string address =
      "browser http://127.0.0.1:4321/index.html#token=" + std::string(64, 'a');
  auto guard = first_copy(dir.path());
  ASSERT_TRUE(guard);
  // Atomic because the callback runs on the guard's thread while the test reads the count on its
  // own.
  std::atomic<int> asked = 0;
  guard->serve([&] {
    ++asked;
    return address;
  });
  for (const std::string& spelling : spellings(dir.path()))
    EXPECT_EQ(later_start(spelling), address) << spelling;
  // Asked afresh for every start, on the guard's own thread.
  EXPECT_EQ(asked.load(), static_cast<int>(spellings(dir.path()).size()));
}

TEST(SingleInstance, TwoSettingsFoldersDoNotSeeEachOther) {
  TempDir root;
  const std::string one = root / "een", other = root / "een/binnen";
  auto first = first_copy(one);
  ASSERT_TRUE(first);
  first->serve([] { return std::string("een"); });
  auto beside = first_copy(other);
  ASSERT_TRUE(beside) << "a folder inside the first's is another settings folder";
  beside->serve([] { return std::string("binnen"); });
  EXPECT_EQ(later_start(one), "een");
  EXPECT_EQ(later_start(other), "binnen");
}

TEST(SingleInstance, AGuardThatEndsFreesTheFolderAndItsChannel) {
  TempDir dir;
  auto first = first_copy(dir.path());
  ASSERT_TRUE(first);
  first->serve([] { return std::string("eerste"); });
  ASSERT_EQ(later_start(dir.path()), "eerste");
  // Ending the guard must release both the lock and the channel: the next claim proves the first,
  // and a new answer through serve() the second.
  first.reset();

  auto next = first_copy(dir.path());
  ASSERT_TRUE(next) << "the folder is free once the first copy ends";
  next->serve([] { return std::string("volgende"); });
  EXPECT_EQ(later_start(dir.path()), "volgende");
}

TEST(SingleInstance, AFirstCopyThatDoesNotServeIsWaitedForAndThenUnreachable) {
  TempDir dir;
  auto first = first_copy(dir.path());
  ASSERT_TRUE(first);
  // Shorter than the default wait to keep the test quick. Only the lower bound is checked, since a
  // busy machine may take longer; the steady clock is not disturbed by changes to the system time.
  const auto wait = 300ms;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(later_start(dir.path(), wait), "<unreachable>");
  EXPECT_GE(std::chrono::steady_clock::now() - began, wait);
}

TEST(SingleInstance, AFirstCopyThatBeginsServingWhileALaterStartWaitsAnswersIt) {
  TempDir dir;
  auto first = first_copy(dir.path());
  ASSERT_TRUE(first);
  // The explicit launch policy matters: a deferred call would not start until get(), after
  // serve(), and would never overlap with it. Either side may still come first, and both orders
  // must end in the same answer. The future is declared after the guard, so it is finished before
  // the guard goes.
  auto later = std::async(std::launch::async, [&] { return later_start(dir.path()); });
  first->serve([] { return std::string("klaar"); });
  EXPECT_EQ(later.get(), "klaar");
}

}  // namespace
}  // namespace mirelune
