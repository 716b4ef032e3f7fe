#pragma once
// The EXIF date of a photo, read by the program itself from the file's header: the TIFF
// structure of the EXIF block (a JPEG's APP1 segment, a PNG's eXIf chunk before the pixel data,
// a WebP's EXIF chunk), its first image directory's DateTime (IFD0, tag 0x0132), or with
// capture_moment first the Exif directory's DateTimeOriginal (0x9003), then DateTimeDigitized
// (0x9004): an edited photo's DateTime is the time of the edit.
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image_codec.hpp"

namespace mirelune {

class FileSystem;

// The entry as stored, up to its first NUL; nothing when there is none, it is not ASCII text,
// or the block is damaged.
std::optional<std::string> read_exif_datetime(FileSystem& fs, const std::string& path,
                                              ImageFormat format, bool capture_moment = false);

// The same from an EXIF block: with or without its "Exif\0\0" lead, and with HEIF's 4-byte
// offset in front of that.
std::optional<std::string> exif_block_datetime(std::string_view block, bool capture_moment = false);

}  // namespace mirelune
