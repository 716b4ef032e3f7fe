#pragma once
// What background work is under way. Each kind has its own flag, set by compare-and-swap by the
// work that owns it, so the end of one never clears the other's: a move batch ending during an
// analysis leaves the analysis busy. Only the analysis and filing methods are handed this.
#include <atomic>

namespace mirelune {

struct Busy {
  std::atomic<bool> analysis{false};
  std::atomic<bool> batch{false};  // a move batch asked for and not yet ended
};

}  // namespace mirelune
