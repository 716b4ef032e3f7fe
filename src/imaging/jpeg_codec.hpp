#pragma once
// JPEG straight through libjpeg(-turbo): decoding at the DCT scale nearest above the wanted
// size and encoding baseline JPEG. Used for JPEG photos, the bulk of the work, where the
// general path of libvips would decode larger and convert more than needed.
#include <functional>
#include <optional>
#include <string>

#include "imaging/image_codec.hpp"
#include "imaging/pixels.hpp"
#include "imaging/resampler.hpp"

namespace mirelune {

class FileSystem;

enum class JpegDecode {
  kDone,
  kFailed,    // damaged, truncated, too large, or a size of 0: not decodable
  kNotPlain,  // CMYK, YCCK or more than 8 bits: for the general path
};

// Decodes the JPEG at path (read through fs) into out: 8-bit grey (one band) or RGB, of exactly the
// size that size_rule gives for the stored width and height, reduced with kernel.
JpegDecode decode_jpeg(FileSystem& fs, const std::string& path,
                       const std::function<PixelSize(int, int)>& size_rule, ResampleKernel kernel,
                       double max_decoded_pixels, Pixels& out);

// encode_jpeg (image_codec.hpp) is libjpeg's too, in jpeg_codec.cpp.

}  // namespace mirelune
