#pragma once
// Key order is part of every answer and file, so the whole program uses ordered_json.
#include <nlohmann/json.hpp>

#include <string>

namespace mirelune {
using json = nlohmann::ordered_json;

// The text under key, or nullptr when the value is no object, lacks the key or holds no text there.
inline const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
// The same as a copy, "" for no text.
inline std::string text_or_empty(const json& object, const char* key) {
  const std::string* text = text_member(object, key);
  return text ? *text : std::string();
}
}  // namespace mirelune
