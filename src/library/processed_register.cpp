#include "library/processed_register.hpp"

#include "platform/file_system.hpp"

#include "common/json_file.hpp"
#include "common/text.hpp"

namespace mirelune {

std::set<std::string> _load_processed_names(const std::string& path) {
  std::set<std::string> names;
  for (const auto& v : load_json_array(path))
    if (v.is_string()) names.insert(v.get<std::string>());
  return names;
}

void _save_processed_names(const std::string& path, const std::set<std::string>& names) {
  // std::string compares bytes as unsigned, and UTF-8 byte order is code point order. Names
  // that are not UTF-8 (possible on Linux) are stored with U+FFFD, so re-sort after that.
  std::set<std::string> clean;
  for (const auto& n : names) clean.insert(sanitize_utf8(n));
  json array = json::array();
  for (const auto& n : clean) array.push_back(n);
  save_json_file(path, array);
}

void clear_processed_names(const std::string& path) {
  system_file_system()->remove_file(path);
}

}  // namespace mirelune
