#pragma once
// HEIF photos (HEIC from phones) on Linux, through libheif itself rather than libvips' loader:
// HEVC has no reduced decode, so the whole image is decoded, and what this saves is the rest.
// The primary image, or a thumbnail stored with it that already covers the size asked (a
// phone's 320 px one does for the review list, not for an upload). libde265 decodes with worker
// threads of its own (hevc_plugin.hpp), the tiles of a grid image (as phones store them) four at
// a time. libheif 1.15 turns every YCbCr image into planar RGB whatever it is asked for; those
// planes are reduced one by one by the program's own resampler, and only the reduced pixels are
// interleaved, so no second full-size copy is made. Deeper than 8 bits, libheif's interleaved
// 8-bit RGB is reduced instead.
#include <optional>
#include <string>

#include "imaging/image_codec.hpp"

namespace mirelune {

// Whether libheif and libde265 can be loaded (once, at the first call).
bool heif_codec_ready();
// As decode_image, for a HEIF file.
std::optional<Pixels> decode_heif(const std::string& path, const SizeRule& size_rule,
                                  ResampleKernel kernel);

}  // namespace mirelune
