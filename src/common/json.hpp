#pragma once
// Key order is part of every answer and file, so the whole program uses ordered_json.
#include <nlohmann/json.hpp>

namespace mirelune {
using json = nlohmann::ordered_json;
}  // namespace mirelune
