#pragma once
// HEIF photos (HEIC from phones) on Linux, through libheif itself rather than libvips' loader:
// HEVC has no reduced decode, so the whole image is decoded, and what this saves is the rest.
// The primary image, or a thumbnail stored with it that already covers the size asked (a
// phone's 320 px one does for the review list, not for an upload). libde265 decodes with worker
// threads of its own (hevc_plugin.hpp), the tiles of a grid image (as phones store them) in
// parallel. Eight-bit YCbCr with a known matrix stays in its planes: each plane is reduced to
// the size asked by the program's own resampler, and only the reduced pixels are converted to
// RGB, so no full-size RGB copy is ever made. Anything else (10-bit, an RGB matrix, chroma
// smaller than the size asked) becomes 8-bit RGB by libheif's own conversion first.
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
