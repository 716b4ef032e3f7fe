/*
 * Sorts file names by extension into photos, photo-like files that are passed over, and the rest,
 * then words the passed-over ones as one Dutch line. Both name tests cut the extension with
 * file_extension and look it up in lower case in fixed lists. left_out_extension asks
 * is_image_file first, so under the same formats a name is never both a photo and left out.
 */
#include "common/image_files.hpp"

#include "common/counted.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace mirelune {

namespace {

// Photo kinds people keep beside their JPEGs that the program does not read: named when left
// out, so that a folder's count is not a silent mystery.
constexpr std::array<std::string_view, 17> kOtherPhotoExtensions = {
    ".gif", ".avif", ".jxl", ".jp2", ".svg", ".psd", ".dng", ".cr2", ".cr3",
    ".nef", ".arw",  ".orf", ".rw2", ".raf", ".pef", ".srw", ".raw"};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool among(std::string_view ext, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

bool switched_off(std::string_view ext) {
  return among(ext, HEIC_EXTENSIONS) || among(ext, TIFF_EXTENSIONS);
}

}  // namespace

std::string_view file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Looks for a character other than a dot: "..jpg" has none and yields nothing, "a.tar.jpg"
  // yields ".jpg". The result is a view into name and must not outlive its text.
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return name.substr(dot);
  return {};
}

bool is_image_file(std::string_view name, const PhotoFormats& formats) {
  std::string_view ext = file_extension(name);
  // Every listed extension has four or five characters with its dot; a longer or shorter one added
  // to a list would never match unless this range and the one in left_out_extension change too.
  if (ext.size() < 4 || ext.size() > 5) return false;
  const std::string l = lower_ascii(ext);
  return among(l, IMAGE_EXTENSIONS) || (formats.heic && among(l, HEIC_EXTENSIONS)) ||
         (formats.tiff && among(l, TIFF_EXTENSIONS));
}

std::string left_out_extension(std::string_view name, const PhotoFormats& formats) {
  std::string_view ext = file_extension(name);
  if (ext.size() < 4 || ext.size() > 5 || is_image_file(name, formats)) return {};
  std::string l = lower_ascii(ext);
  // A HEIC or TIFF extension that gets here belongs to a format that is off, because is_image_file
  // has already claimed those switched on.
  if (switched_off(l) || among(l, kOtherPhotoExtensions)) return l;
  return {};
}

std::string left_out_text(const LeftOutFiles& left_out) {
  std::size_t total = 0;
  std::vector<std::pair<std::string, std::size_t>> kinds;
  for (const auto& [ext, n] : left_out) {
    if (n == 0) continue;
    total += n;
    kinds.emplace_back(ext, n);
  }
  if (total == 0) return {};
  // Most files first, so the line leads with what matters.
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (const auto& [ext, n] : kinds) {
    // With one kind the leading total already says how many; .gif 1 and .tif 3 give "4 bestanden",
    // then ".tif (3)" before ".gif (1)".
    const std::string what = kinds.size() > 1 ? fmt::format("{} ({})", ext, n) : ext;
    parts.push_back(switched_off(ext) ? fmt::format("{} staat uit bij de opties", what)
                                      : fmt::format("{} wordt niet ondersteund", what));
  }
  return fmt::format("{} overgeslagen: {}",
                     counted(static_cast<long long>(total), "bestand", "bestanden"),
                     fmt::join(parts, "; "));
}

}  // namespace mirelune
