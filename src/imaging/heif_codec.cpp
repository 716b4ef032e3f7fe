#include "imaging/heif_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "imaging/decode_budget.hpp"
#include "imaging/heif_library.hpp"
#include "imaging/hevc_plugin.hpp"

namespace mirelune {

namespace {

// Tiles of a grid image decoded at once.
constexpr int kTileThreads = 4;

template <typename T>
struct Releaser {
  void (*release)(T*);
  void operator()(T* p) const {
    if (p) release(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser<T>>;

using Context = Owned<heif_context>;
using Handle = Owned<const heif_image_handle>;
using Image = Owned<const heif_image>;

Context read_context(const HeifLibrary& lib, const std::string& path) {
  Context context(lib.heif_context_alloc(), {lib.heif_context_free});
  if (!context) return context;
  lib.heif_context_set_max_decoding_threads(context.get(), kTileThreads);
  if (const heif_decoder_plugin* hevc = threaded_hevc_decoder())
    lib.heif_register_decoder(context.get(), hevc);
  if (lib.heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok)
    context.reset();
  return context;
}

Handle primary_image(const HeifLibrary& lib, heif_context* context) {
  heif_image_handle* handle = nullptr;
  if (lib.heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok)
    handle = nullptr;
  return Handle(handle, {lib.heif_image_handle_release});
}

PixelSize size_of(const HeifLibrary& lib, const heif_image_handle* handle) {
  return {lib.heif_image_handle_get_width(handle), lib.heif_image_handle_get_height(handle)};
}

// The smallest thumbnail that covers the target and shows the whole photo (its sides in the
// photo's proportion, to a pixel's rounding); nothing when none does.
Handle covering_thumbnail(const HeifLibrary& lib, const heif_image_handle* primary,
                          PixelSize stored, PixelSize target) {
  std::array<heif_item_id, 8> ids{};
  const int count =
      lib.heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), int(ids.size()));
  Handle best(nullptr, {lib.heif_image_handle_release});
  for (int i = 0; i < count; ++i) {
    heif_image_handle* raw = nullptr;
    if (lib.heif_image_handle_get_thumbnail(primary, ids[std::size_t(i)], &raw).code !=
        heif_error_Ok)
      continue;
    Handle thumb(raw, {lib.heif_image_handle_release});
    const PixelSize size = size_of(lib, thumb.get());
    const double cross =
        std::abs(double(size.width) * stored.height - double(size.height) * stored.width);
    const bool whole = cross <= double(std::max(stored.width, stored.height));
    const bool covers = size.width >= target.width && size.height >= target.height;
    if (whole && covers && (!best || size.width < size_of(lib, best.get()).width))
      best = std::move(thumb);
  }
  return best;
}

// Three reduced planes of the same size interleaved.
Pixels interleave(const Pixels& r, const Pixels& g, const Pixels& b) {
  Pixels rgb{r.width, r.height, 3, {}};
  rgb.data.resize(r.data.size() * 3);
  for (std::size_t i = 0; i < r.data.size(); ++i) {
    rgb.data[3 * i] = r.data[i];
    rgb.data[3 * i + 1] = g.data[i];
    rgb.data[3 * i + 2] = b.data[i];
  }
  return rgb;
}

// The rows of one plane (bands bytes a pixel) reduced to the target; copied when it has the
// target's size already.
Pixels reduce_plane(const std::uint8_t* plane, int stride, PixelSize size, int bands,
                    PixelSize target, ResampleKernel kernel) {
  const std::size_t row = std::size_t(size.width) * std::size_t(bands);
  if (size.width == target.width && size.height == target.height) {
    Pixels px{size.width, size.height, bands, {}};
    px.data.resize(row * std::size_t(size.height));
    for (int y = 0; y < size.height; ++y)
      std::memcpy(px.row(y), plane + std::size_t(y) * std::size_t(stride), row);
    return px;
  }
  RowResampler resampler(size.width, size.height, target.width, target.height, bands, kernel);
  for (int y = 0; y < size.height; ++y)
    resampler.push_row(plane + std::size_t(y) * std::size_t(stride));
  return resampler.take();
}

std::optional<Pixels> reduce_channel(const HeifLibrary& lib, const heif_image* image,
                                     heif_channel channel, int bands, PixelSize target,
                                     ResampleKernel kernel) {
  int stride = 0;
  const std::uint8_t* plane = lib.heif_image_get_plane_readonly(image, channel, &stride);
  const PixelSize size{lib.heif_image_get_width(image, channel),
                       lib.heif_image_get_height(image, channel)};
  if (!plane || lib.heif_image_get_bits_per_pixel(image, channel) != 8 * bands ||
      size.width < target.width || size.height < target.height)
    return std::nullopt;
  Pixels px = reduce_plane(plane, stride, size, bands, target, kernel);
  if (px.width != target.width || px.height != target.height) return std::nullopt;
  return px;
}

Image decode(const HeifLibrary& lib, const heif_image_handle* handle, heif_colorspace space,
             heif_chroma chroma) {
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
      lib.heif_decoding_options_alloc(), lib.heif_decoding_options_free);
  if (!options) return Image(nullptr, {lib.heif_image_release});
  options->convert_hdr_to_8bit = 1;
  heif_image* image = nullptr;
  if (lib.heif_decode_image(handle, &image, space, chroma, options.get()).code != heif_error_Ok)
    image = nullptr;
  return Image(image, {lib.heif_image_release});
}

// The fast way: libheif 1.15 always turns the decoder's YCbCr into planar RGB (or keeps grey),
// whatever is asked; asked for nothing it stops there, and each plane is reduced on its own.
// Nothing when the image came out otherwise.
std::optional<Pixels> reduce_planes(const HeifLibrary& lib, const heif_image* image,
                                    PixelSize target, ResampleKernel kernel) {
  const heif_colorspace space = lib.heif_image_get_colorspace(image);
  const heif_chroma chroma = lib.heif_image_get_chroma_format(image);
  if (space == heif_colorspace_monochrome)
    return reduce_channel(lib, image, heif_channel_Y, 1, target, kernel);
  if (space != heif_colorspace_RGB || chroma != heif_chroma_444) return std::nullopt;
  auto r = reduce_channel(lib, image, heif_channel_R, 1, target, kernel);
  auto g = r ? reduce_channel(lib, image, heif_channel_G, 1, target, kernel) : std::nullopt;
  auto b = g ? reduce_channel(lib, image, heif_channel_B, 1, target, kernel) : std::nullopt;
  if (!b) return std::nullopt;
  return interleave(*r, *g, *b);
}

// Everything else: libheif makes 8-bit RGB, which is reduced as a whole.
std::optional<Pixels> reduce_rgb(const HeifLibrary& lib, const heif_image_handle* handle,
                                 PixelSize target, ResampleKernel kernel) {
  const Image image = decode(lib, handle, heif_colorspace_RGB, heif_chroma_interleaved_RGB);
  if (!image) return std::nullopt;
  return reduce_channel(lib, image.get(), heif_channel_interleaved, 3, target, kernel);
}

// libheif's YCbCr copy of the decoder's picture (1.5 bytes a pixel in 4:2:0) and the planar
// RGB made of it (3 bytes); interleaved RGB adds 3 bytes more.
std::size_t decode_bytes(PixelSize size, bool planar) {
  return std::size_t(size.width) * std::size_t(size.height) * (planar ? 9 : 15) / 2;
}

}  // namespace

bool heif_codec_ready() {
  return heif_library() != nullptr;
}

std::optional<Pixels> decode_heif(const std::string& path, const SizeRule& size_rule,
                                  ResampleKernel kernel) {
  const HeifLibrary* lib = heif_library();
  if (!lib) return std::nullopt;
  const Context context = read_context(*lib, path);
  if (!context) return std::nullopt;
  Handle source = primary_image(*lib, context.get());
  if (!source) return std::nullopt;
  const PixelSize stored = size_of(*lib, source.get());
  if (stored.width <= 0 || stored.height <= 0) return std::nullopt;
  const PixelSize target = size_rule(stored.width, stored.height);
  if (target.width <= 0 || target.height <= 0) return std::nullopt;
  if (Handle thumb = covering_thumbnail(*lib, source.get(), stored, target))
    source = std::move(thumb);
  const PixelSize decoded = size_of(*lib, source.get());
  if (double(decoded.width) * decoded.height > kMaxDecodedPixels) return std::nullopt;

  // Deeper than 8 bits the planes stay deep; libheif brings them down on the way to RGB.
  if (lib->heif_image_handle_get_luma_bits_per_pixel(source.get()) == 8) {
    const BudgetHold hold(decode_bytes(decoded, true));
    const Image image =
        decode(*lib, source.get(), heif_colorspace_undefined, heif_chroma_undefined);
    if (!image) return std::nullopt;  // a damaged file: no second try
    if (auto px = reduce_planes(*lib, image.get(), target, kernel)) return px;
  }
  const BudgetHold hold(decode_bytes(decoded, false));
  return reduce_rgb(*lib, source.get(), target, kernel);
}

}  // namespace mirelune
