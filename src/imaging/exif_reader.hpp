#pragma once
// The EXIF DateTime of a photo, read by the program itself from the file's header: the TIFF
// structure of the EXIF block (a JPEG's APP1 segment, a PNG's eXIf chunk before the pixel data,
// a WebP's EXIF chunk), its first image directory (IFD0), tag 0x0132.
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image_codec.hpp"

namespace mirelune {

// The entry as stored, up to its first NUL; nothing when there is none, it is not ASCII text,
// or the block is damaged.
std::optional<std::string> read_exif_datetime(const std::string& path, ImageFormat format);

// The same from an EXIF block, with or without its "Exif\0\0" lead.
std::optional<std::string> exif_block_datetime(std::string_view block);

}  // namespace mirelune
