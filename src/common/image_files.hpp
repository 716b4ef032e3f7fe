#pragma once
// Which folder entries count as photos: by name alone, never by kind or content.
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace mirelune {

inline constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png",
                                                                     ".webp", ".bmp"};
// Formats the user may switch on beside those five (options heic_photos and tiff_photos).
inline constexpr std::array<std::string_view, 2> HEIC_EXTENSIONS = {".heic", ".heif"};
inline constexpr std::array<std::string_view, 2> TIFF_EXTENSIONS = {".tif", ".tiff"};

struct PhotoFormats {
  bool heic = false;
  bool tiff = false;
};

// The extension as written: from the last dot to the end, provided a character other than a
// dot stands before that dot; otherwise empty (".jpg" alone has no extension).
std::string_view file_extension(std::string_view name);

// The extension, letter case ignored, is one of IMAGE_EXTENSIONS, or of the formats switched on.
// Nothing else of the name is normalised, so "foto.jpg " fails.
bool is_image_file(std::string_view name, const PhotoFormats& formats = {});

// A file that looks like a photo but does not pass the test: its lower-cased extension (".tif",
// ".heic", ".gif", raw camera files, ...). Empty for photos and for files of other kinds.
std::string left_out_extension(std::string_view name, const PhotoFormats& formats = {});

// Left-out files by extension, for one folder or one run.
using LeftOutFiles = std::map<std::string, std::size_t>;

// "3 bestanden overgeslagen: .tif wordt niet ondersteund"; empty when nothing was left out.
std::string left_out_text(const LeftOutFiles& left_out);

// Why a symbolic link with a photo's name is neither sent nor moved. Moved, a relative link
// would point nowhere (or at another file) from its new folder; following it would send and
// move a file from outside the inbox, which the user never put there. So it stays as it is.
inline constexpr std::string_view kLinkLeftOut =
    "dit is een snelkoppeling naar een bestand elders, geen foto in de inbox-map; zet de foto "
    "zelf in de map om hem te laten sorteren";

}  // namespace mirelune
