#pragma once
// The image codec behind the image preparation, one back-end per platform: libjpeg, libvips and
// gdk-pixbuf on Linux (image_codec_vips.cpp, jpeg_codec.cpp), the Windows Imaging Component on
// Windows (image_codec_win.cpp). Both decode JPEG, PNG, WebP and BMP (and HEIF and TIFF, which
// reach them only when the options let those extensions in) to 8-bit grey or RGB at exactly the
// size asked, and encode baseline JPEG without metadata.
#include <functional>
#include <optional>
#include <string>

#include "imaging/pixels.hpp"
#include "imaging/resampler.hpp"

namespace mirelune {

class FileSystem;

// Only these are decoded; the format is told from the content, not the name.
enum class ImageFormat { jpeg, png, webp, bmp, heif, tiff, other };
ImageFormat sniff_image_format(FileSystem& fs, const std::string& path);

// Decoded pixels we are willing to hold for one image (after the decoder's own reduction).
// Larger images, small files that declare huge sizes included, are not decoded.
inline constexpr double kMaxDecodedPixels = 100e6;
// BMP is decoded whole into memory, hence its lower limit.
inline constexpr double kMaxBmpPixels = 50e6;

// Decoders size their buffers from the header's claims and fill missing pixels in silence. A
// header, colour table or uncompressed pixel block that cannot fit in the file is a damaged
// file, not a photo. The image preparation asks this before it hands a BMP to the codec.
bool bmp_header_fits(FileSystem& fs, const std::string& path);

// The stored width and height in, the wanted size out.
using SizeRule = std::function<PixelSize(int, int)>;

// Starts the codec once per process; false when it cannot be used.
bool start_image_codec(const char* argv0);
// 8-bit grey or RGB pixels of the image at exactly the size that size_rule gives for its stored
// size, reduced with kernel; nothing on any failure (not decodable, too large, a size of 0). The
// program's own JPEG decoder reads through `fs`; the system codecs open the path themselves.
std::optional<Pixels> decode_image(FileSystem& fs, const std::string& path, ImageFormat format,
                                   const SizeRule& size_rule, ResampleKernel kernel);
// Why this system cannot decode the format at all, in the user's words (Windows without the
// HEIF and HEVC extensions, say); nothing when it has a decoder for it.
std::optional<std::string> codec_missing_reason(ImageFormat format);
// Baseline JPEG of the pixels (grey goes out as RGB), no metadata; nothing on failure.
std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality, bool optimize_coding);

}  // namespace mirelune
