/*
 * Feeds the HEVC data libheif hands over to a libde265 decoder and gives the first picture back as
 * a heif_image. libheif reaches the callbacks through one constant table: new_decoder makes the
 * state, push_data queues the NAL units, decode_image flushes, decodes and copies, and
 * free_decoder ends it. Between the calls the state travels as an untyped pointer to a Decoder.
 * Library functions are called through the pointers that heif_library() resolved, so the table is
 * given out only once those are loaded.
 */
#include "imaging/hevc_plugin.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "imaging/heif_library.hpp"

namespace mirelune {

namespace {

// Beyond four the gain is small (the rows wait on each other), and the analysis runs up to four
// photos at once.
constexpr unsigned kMaxWorkers = 4;
// Above libheif's own libde265 decoder, which says 100.
constexpr int kPriority = 120;

heif_error success() {
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}
// The error holds the pointer, not a copy of the text, so what must outlive it; the callers here
// pass string literals.
heif_error failure(const char* what) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, what};
}

// libde265's codes from 1000 on are warnings.
bool succeeded(de265_error error) {
  return error == DE265_OK || int(error) >= 1000;
}

// Made by new_decoder and owned by libheif's side until free_decoder; context belongs to it, lib
// does not.
struct Decoder {
  const HeifLibrary* lib;
  de265_decoder_context* context;
};

const char* plugin_name() {
  return "libde265 with worker threads";
}
void plugin_init() {}
void plugin_deinit() {}

// libheif takes the decoder with the highest number, and 0 means the format is not handled.
int supports(heif_compression_format format) {
  return format == heif_compression_HEVC ? kPriority : 0;
}

heif_error new_decoder(void** out) {
  const HeifLibrary* lib = heif_library();
  if (!lib) return failure("libde265 is missing");
  de265_decoder_context* context = lib->de265_new_decoder();
  if (!context) return failure("no decoder");
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 worker; 16
  // cores give 4.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  if (!succeeded(lib->de265_start_worker_threads(context, int(workers)))) {
    // No Decoder owns the context yet, so it has to be freed here.
    lib->de265_free_decoder(context);
    return failure("no worker threads");
  }
  *out = new Decoder{lib, context};
  return success();
}

void free_decoder(void* raw) {
  auto* decoder = static_cast<Decoder*>(raw);
  decoder->lib->de265_free_decoder(decoder->context);
  delete decoder;
}

void set_strict(void*, int) {}

// libheif hands over NAL units, the parameter sets and the image's, each behind a 4-byte size.
heif_error push_data(void* raw, const void* data, size_t size) {
  auto* decoder = static_cast<Decoder*>(raw);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (size < 4) return failure("NAL size cut off");
    // The size is big-endian: bytes 0, 0, 1, 2 give 258. It is compared with what is left after
    // the 4 size bytes, so a unit never reaches past the buffer.
    const std::uint32_t length = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                                 std::uint32_t(bytes[2]) << 8 | bytes[3];
    bytes += 4;
    size -= 4;
    if (length > size) return failure("NAL unit cut off");
    if (!succeeded(decoder->lib->de265_push_NAL(decoder->context, bytes, int(length), 0, nullptr)))
      return failure("NAL unit refused");
    bytes += length;
    size -= length;
  }
  return success();
}

// The flush marks the end of the input, without which the decoder could wait for more. The picture
// still belongs to the decoder, so the caller copies it.
const de265_image* decode_picture(Decoder& decoder) {
  const HeifLibrary& lib = *decoder.lib;
  if (!succeeded(lib.de265_flush_data(decoder.context))) return nullptr;
  int more = 1;
  while (more) {
    more = 0;
    if (lib.de265_decode(decoder.context, &more) != DE265_OK) break;
    if (const de265_image* picture = lib.de265_get_next_picture(decoder.context)) return picture;
  }
  // A picture may be ready even though the loop ended without returning one.
  return lib.de265_get_next_picture(decoder.context);
}

// The decoded planes, copied as they are (no colour conversion): libheif converts, if asked.
heif_error picture_to_image(const HeifLibrary& lib, const de265_image* picture, heif_image** out) {
  const de265_chroma chroma = lib.de265_get_chroma_format(picture);
  const bool mono = chroma == de265_chroma_mono;
  // Below this line the name means the value, not libheif's type.
  const heif_chroma heif_chroma = mono                         ? heif_chroma_monochrome
                                  : chroma == de265_chroma_420 ? heif_chroma_420
                                  : chroma == de265_chroma_422 ? heif_chroma_422
                                                               : heif_chroma_444;
  heif_image* image = nullptr;
  heif_error error = lib.heif_image_create(
      lib.de265_get_image_width(picture, 0), lib.de265_get_image_height(picture, 0),
      mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heif_chroma, &image);
  if (error.code != heif_error_Ok) return error;
  constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    // Each plane has its own size: in 4:2:0 a 4000x3000 photo has 2000x1500 Cb and Cr planes.
    const int width = lib.de265_get_image_width(picture, c);
    const int height = lib.de265_get_image_height(picture, c);
    const int bits = lib.de265_get_bits_per_pixel(picture, c);
    error = lib.heif_image_add_plane(image, kChannels[c], width, height, bits);
    int from_stride = 0, to_stride = 0;
    const std::uint8_t* from = lib.de265_get_image_plane(picture, c, &from_stride);
    std::uint8_t* to = lib.heif_image_get_plane(image, kChannels[c], &to_stride);
    // One check covers all three calls, so the unfinished image is released in one place and out
    // stays unset.
    if (error.code != heif_error_Ok || !from || !to) {
      lib.heif_image_release(image);
      return error.code != heif_error_Ok ? error : failure("plane missing");
    }
    // Samples deeper than 8 bits take two bytes: 4000 pixels of 10 bits make 8000 bytes. Rows are
    // copied singly because the two strides may differ.
    const std::size_t row = std::size_t(width) * std::size_t((bits + 7) / 8);
    for (int y = 0; y < height; ++y)
      std::memcpy(to + std::size_t(y) * std::size_t(to_stride),
                  from + std::size_t(y) * std::size_t(from_stride), row);
  }
  *out = image;
  return success();
}

heif_error decode_image(void* raw, heif_image** out) {
  auto* decoder = static_cast<Decoder*>(raw);
  const de265_image* picture = decode_picture(*decoder);
  if (!picture) return failure("no picture decoded");
  // The copy comes before the release, which is made whether or not the copy worked.
  const heif_error result = picture_to_image(*decoder->lib, picture, out);
  decoder->lib->de265_release_next_picture(decoder->context);
  return result;
}

// Filled by position, so the order must follow libheif's struct.
constexpr heif_decoder_plugin kPlugin = {
    3,         plugin_name,  plugin_init, plugin_deinit,     supports, new_decoder, free_decoder,
    push_data, decode_image, set_strict,  "libde265-threads"};

}  // namespace

const heif_decoder_plugin* threaded_hevc_decoder() {
  return heif_library() ? &kPlugin : nullptr;
}

}  // namespace mirelune
