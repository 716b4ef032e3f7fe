#include "common/image_files.hpp"

namespace mirelune {

std::string_view file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return name.substr(dot);
  return {};
}

bool is_image_file(std::string_view name) {
  std::string_view ext = file_extension(name);
  if (ext.size() < 4 || ext.size() > 5) return false;
  char lower[5];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(lower, ext.size());
  for (std::string_view known : IMAGE_EXTENSIONS)
    if (l == known) return true;
  return false;
}

}  // namespace mirelune
