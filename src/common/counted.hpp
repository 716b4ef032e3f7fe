#pragma once
// Counts in the program's Dutch texts: the word after a number agrees with it ("1 foto",
// "0 foto's", "2 foto's"; "1 foto kon", "2 foto's konden").
#include <string>
#include <string_view>

namespace mirelune {

// `one` for exactly one, `many` for any other count, none included.
constexpr std::string_view agreeing(long long n, std::string_view one, std::string_view many) {
  return n == 1 ? one : many;
}

// The count in digits and the words that agree with it: counted(1, "foto", "foto's") is "1 foto".
std::string counted(long long n, std::string_view one, std::string_view many);

}  // namespace mirelune
