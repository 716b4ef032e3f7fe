/*
 * Carries the service's confidence figure from its answer into a review item, dropping any figure
 * it cannot use.
 */
#include "analysis/confidence.hpp"

#include <cmath>

namespace mirelune {

std::optional<double> read_confidence(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("confidence");
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // NaN is false in both comparisons, so without isfinite it would pass; 0 and 1 themselves are
  // accepted.
  if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

void mark_confidence(json& item, std::optional<double> confidence) {
  if (!item.is_object()) return;
  if (!confidence) {
    item.erase("confidence");
    item.erase("uncertain");
    return;
  }
  item["confidence"] = *confidence;
  item["uncertain"] = *confidence < kUncertainBelow;
}

}  // namespace mirelune
