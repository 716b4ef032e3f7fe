#pragma once
// libheif's HEVC decoding through libde265 with worker threads of its own. libheif 1.15 starts
// libde265 with a single worker, which leaves a 12-megapixel photo (one HEVC image, as cameras
// and libheif's encoder write them) to one core: 0.5 s. libde265 spreads the rows of a
// wavefront-coded image and its in-loop filters over its workers.
#include <libheif/heif_plugin.h>

namespace mirelune {

// Registered on each context the program reads with, ahead of libheif's own decoder; nothing
// when libheif cannot be loaded.
const heif_decoder_plugin* threaded_hevc_decoder();

}  // namespace mirelune
