#pragma once
// Which folder entries count as photos: by name alone, never by kind or content.
#include <array>
#include <string_view>

namespace mirelune {

inline constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png",
                                                                     ".webp", ".bmp"};

// The extension as written: from the last dot to the end, provided a character other than a
// dot stands before that dot; otherwise empty (".jpg" alone has no extension).
std::string_view file_extension(std::string_view name);

// The extension, letter case ignored, is one of IMAGE_EXTENSIONS. Nothing else of the name is
// normalised, so "foto.jpg " fails.
bool is_image_file(std::string_view name);

}  // namespace mirelune
