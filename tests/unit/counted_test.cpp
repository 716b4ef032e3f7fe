// The one rule for a count in a Dutch text: singular for exactly one, plural for none and more.
#include "common/counted.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

TEST(Counted, TheWordAgreesWithTheCount) {
  struct Case {
    long long n;
    const char* photos;
    const char* verb;
  } cases[] = {
      {0, "0 foto's", "konden"},
      {1, "1 foto", "kon"},
      {2, "2 foto's", "konden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(counted(c.n, "foto", "foto's"), c.photos);
    EXPECT_EQ(agreeing(c.n, "kon", "konden"), c.verb);
  }
}

}  // namespace
}  // namespace mirelune
