// The waiting room of the page server: when a head is whole, how long a connection may wait,
// and which one makes way.
#include "shell/head_gate.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

using namespace std::chrono_literals;
using Verdict = HeadGate::Verdict;

TEST(HeadGate, AHeadIsWholeAtItsEmptyLine) {
  const std::pair<const char*, bool> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: a\n\n", true},  // bare line feeds, as the parser takes them
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      {"GET / HTTP/1.1\r\r\n", false},
      {"", false},
  };
  for (const auto& [bytes, whole] : cases) EXPECT_EQ(holds_whole_head(bytes), whole) << bytes;
}

TEST(HeadGate, AHeadHasItsDeadlineHoweverItTrickles) {
  HeadGate gate(
      {.max_waiting = 8, .max_head_bytes = 64, .head_deadline = 3s, .keep_alive_idle = 2s});
  const auto t0 = HeadGate::Clock::now();
  EXPECT_FALSE(gate.admit(1, t0));
  EXPECT_EQ(gate.received(1, "GET / HTTP/1.1\r\n", t0 + 1s), Verdict::wait);
  EXPECT_EQ(gate.received(1, "X: y\r\n", t0 + 2900ms), Verdict::wait);
  EXPECT_TRUE(gate.expired(t0 + 2999ms).empty());
  EXPECT_EQ(gate.expired(t0 + 3s), std::vector<HeadGate::Id>{1});
  EXPECT_EQ(gate.size(), 0u);

  // Whole: taken out with everything it sent, a body's first bytes included.
  gate.admit(2, t0);
  EXPECT_EQ(gate.received(2, "POST / HTTP/1.1\r\n\r\n{\"a\"", t0), Verdict::ready);
  EXPECT_EQ(gate.take(2), "POST / HTTP/1.1\r\n\r\n{\"a\"");
  // Too much without an end.
  gate.admit(3, t0);
  EXPECT_EQ(gate.received(3, std::string(65, 'x'), t0), Verdict::refuse);
}

TEST(HeadGate, AKeptAliveConnectionIdlesThenHasTheHeadsTimeFromItsFirstByte) {
  HeadGate gate(
      {.max_waiting = 8, .max_head_bytes = 1024, .head_deadline = 3s, .keep_alive_idle = 2s});
  const auto t0 = HeadGate::Clock::now();
  EXPECT_EQ(gate.returned(1, "", t0), Verdict::wait);
  EXPECT_EQ(gate.next_deadline(), t0 + 2s);
  EXPECT_EQ(gate.received(1, "G", t0 + 1500ms), Verdict::wait);
  EXPECT_EQ(gate.next_deadline(), t0 + 4500ms);
  // A pipelined next request that is already whole is ready at once.
  EXPECT_EQ(gate.returned(2, "GET / HTTP/1.1\r\n\r\n", t0), Verdict::ready);
  // Part of one: the head's time, not the idle time.
  gate.returned(3, "GET /", t0);
  EXPECT_EQ(gate.expired(t0 + 2s), std::vector<HeadGate::Id>{});
}

TEST(HeadGate, WhenFullTheLongestWaitingMakesWay) {
  HeadGate gate(
      {.max_waiting = 2, .max_head_bytes = 1024, .head_deadline = 3s, .keep_alive_idle = 2s});
  const auto t0 = HeadGate::Clock::now();
  gate.admit(1, t0);
  gate.admit(2, t0 + 1ms);
  // Back from its answer, it waits afresh: 2 is now the oldest.
  gate.take(1);
  gate.returned(1, "", t0 + 2ms);
  EXPECT_EQ(gate.admit(3, t0 + 3ms), HeadGate::Id{2});
  EXPECT_EQ(gate.size(), 2u);
  EXPECT_EQ(gate.make_way(), HeadGate::Id{1});
}

}  // namespace
}  // namespace mirelune
