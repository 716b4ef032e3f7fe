#pragma once
// JSON from outside (the page, a stored file) with bounds on nesting and size. The library
// parses without recursion, but copying or printing a value recurses once per level, so a
// value nested a hundred thousand deep must be refused before it becomes a tree.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace mirelune {

struct JsonLimits {
  std::size_t max_depth = 64;        // levels of arrays and objects; a scalar has none
  std::size_t max_bytes = 8u << 20;  // of the text
};

enum class JsonRefusal { too_large, too_deep, invalid };

// The parsed value, or why it was refused.
std::expected<json, JsonRefusal> parse_json_limited(std::string_view text, JsonLimits limits = {});

// Levels of arrays and objects in a value (0 for a scalar), counted without recursion.
std::size_t json_depth(const json& value);

}  // namespace mirelune
