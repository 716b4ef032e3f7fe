/*
 * Bounds the usable core count; at_least wins when it exceeds at_most.
 */
#include "platform/cores.hpp"

#include <algorithm>

namespace mirelune {

std::size_t compute_threads(std::size_t at_least, std::size_t at_most) {
  return std::clamp(usable_cores(), at_least, std::max(at_least, at_most));
}

}  // namespace mirelune
