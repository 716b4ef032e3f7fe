#pragma once
// How sure the classification service was of a proposal, and the one rule that says which
// proposals the person should look at again before they are filed.
#include <optional>

#include "common/json.hpp"

namespace mirelune {

// Below this the review marks a proposal as uncertain: by the service's own figure, fewer than
// one in three such proposals would be kept as they are. The offline recogniser puts there the
// answers it could only guess from the look of the whole image.
inline constexpr double kUncertainBelow = 0.3;

// The answer's "confidence" when it is a number from 0 to 1; anything else counts as not sent.
std::optional<double> read_confidence(const json& answer);

// Writes "confidence" and "uncertain" into a review item, or removes both when the service
// said nothing, so that a re-asked item never keeps the old proposal's figure.
void mark_confidence(json& item, std::optional<double> confidence);

}  // namespace mirelune
