/*
 * Formats the count first, then whichever wording agreeing() picks for it.
 */
#include "common/counted.hpp"

#include <fmt/format.h>

namespace mirelune {

std::string counted(long long n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, agreeing(n, one, many));
}

}  // namespace mirelune
