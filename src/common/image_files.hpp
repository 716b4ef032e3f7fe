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

// Why a symbolic link with a photo's name is neither sent nor moved. Moved, a relative link
// would point nowhere (or at another file) from its new folder; following it would send and
// move a file from outside the inbox, which the user never put there. So it stays as it is.
inline constexpr std::string_view kLinkLeftOut =
    "dit is een snelkoppeling naar een bestand elders, geen foto in de inbox-map; zet de foto "
    "zelf in de map om hem te laten sorteren";

}  // namespace mirelune
