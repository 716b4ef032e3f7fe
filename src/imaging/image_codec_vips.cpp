// The image codec on Linux: JPEG through libjpeg itself (jpeg_codec.cpp), HEIF through libheif
// itself (heif_codec.cpp), PNG, WebP, TIFF and the JPEGs libjpeg does not turn into RGB through
// libvips, BMP through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "imaging/decode_budget.hpp"
#include "imaging/heif_codec.hpp"
#include "imaging/image_codec.hpp"
#include "imaging/jpeg_codec.hpp"
#include "platform/memory.hpp"

namespace mirelune {

namespace {

// Owns one reference to a VipsImage.
class VImg {
 public:
  VImg() = default;
  explicit VImg(VipsImage* image) : m_image(image) {}
  VImg(VImg&& other) noexcept : m_image(std::exchange(other.m_image, nullptr)) {}
  VImg& operator=(VImg&& other) noexcept {
    std::swap(m_image, other.m_image);
    return *this;
  }
  VImg(const VImg&) = delete;
  VImg& operator=(const VImg&) = delete;
  ~VImg() {
    if (m_image) g_object_unref(m_image);
  }
  VipsImage* get() const { return m_image; }
  VipsImage** out() { return &m_image; }
  explicit operator bool() const { return m_image != nullptr; }
  int width() const { return vips_image_get_width(m_image); }
  int height() const { return vips_image_get_height(m_image); }

 private:
  VipsImage* m_image = nullptr;
};

// Replaces img with the result of a vips operation; false on failure.
template <typename Op>
bool apply(VImg& img, Op op) {
  VImg next;
  if (op(img.get(), next.out()) != 0 || !next) {
    vips_error_clear();
    return false;
  }
  img = std::move(next);
  return true;
}

// Header-only open with libvips (no pixels decoded until the pipeline runs). shrink > 1 asks
// the decoder to scale down while decoding.
VImg open_vips(const std::string& path, ImageFormat format, int shrink) {
  VImg img;
  int rc = -1;
  const char* p = path.c_str();
  switch (format) {
    case ImageFormat::jpeg:
      rc = vips_jpegload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                         VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr);
      break;
    case ImageFormat::png:
      rc = vips_pngload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                        VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case ImageFormat::webp:
      rc = vips_webpload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                         VIPS_FAIL_ON_TRUNCATED, "scale", 1.0 / shrink, nullptr);
      break;
    case ImageFormat::tiff:
      rc = vips_tiffload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                         VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    default:
      break;
  }
  if (rc != 0) {
    vips_error_clear();
    return VImg();
  }
  return img;
}

// TIFF decodes the whole image at once: the decoded strips and the RGB copy are held by the
// budget, like a progressive JPEG's coefficients.
std::size_t whole_decode_bytes(ImageFormat format, int width, int height) {
  if (format != ImageFormat::tiff) return 0;
  return std::size_t(width) * std::size_t(height) * 9 / 2;
}

// libvips has no BMP loader of its own (only ImageMagick's, which is slow and greedy), so BMP
// goes through gdk-pixbuf, which reads RLE and every bit depth, and the pixels are handed over.
// gdk-pixbuf decodes the whole image into memory, hence the lower limit of kMaxBmpPixels.

void unref_pixbuf(VipsImage*, gpointer pixbuf) {
  g_object_unref(pixbuf);
}

VImg decode_bmp(const std::string& path) {
  int w = 0, h = 0;
  GdkPixbufFormat* info = gdk_pixbuf_get_file_info(path.c_str(), &w, &h);
  if (!info || w <= 0 || h <= 0 || double(w) * h > kMaxBmpPixels) return VImg();
  gchar* name = gdk_pixbuf_format_get_name(info);
  bool is_bmp = name && std::strcmp(name, "bmp") == 0;
  g_free(name);
  if (!is_bmp) return VImg();

  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return VImg();
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    return VImg();
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int bands = gdk_pixbuf_get_n_channels(pixbuf);
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t row = std::size_t(width) * bands;
  // Close up the row padding in place, then lend the buffer to libvips: no second copy.
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  if (stride != row)
    for (int y = 1; y < height; ++y) std::memmove(pixels + y * row, pixels + y * stride, row);
  VImg img(
      vips_image_new_from_memory(pixels, row * height, width, height, bands, VIPS_FORMAT_UCHAR));
  if (!img) {
    g_object_unref(pixbuf);
    return VImg();
  }
  g_signal_connect(img.get(), "postclose", G_CALLBACK(unref_pixbuf), pixbuf);
  return img;
}

// Largest decoder shrink (8, 4, 2) that leaves both sides at least the target, or 1. libvips
// rounds the shrunk size down for JPEG and to nearest for WebP: down is the safe guess.
int load_shrink(ImageFormat format, PixelSize original, PixelSize target, int below) {
  if (format != ImageFormat::jpeg && format != ImageFormat::webp) return 1;
  for (int s : {8, 4, 2})
    if (s < below && original.width / s >= target.width && original.height / s >= target.height)
      return s;
  return 1;
}

bool is_grey(VipsImage* img) {
  const VipsInterpretation i = vips_image_get_interpretation(img);
  return i == VIPS_INTERPRETATION_B_W || i == VIPS_INTERPRETATION_GREY16;
}

// Opens the photo at the smallest decoder shrink that still covers the size size_rule gives
// for its stored size; nothing when it cannot be opened, the size is 0 or it is too large.
std::optional<std::pair<VImg, PixelSize>> open_for_target(const std::string& path,
                                                          ImageFormat format,
                                                          const SizeRule& size_rule) {
  if (format == ImageFormat::bmp) {
    VImg img = decode_bmp(path);
    if (!img) return std::nullopt;
    const PixelSize target = size_rule(img.width(), img.height());
    return std::pair{std::move(img), target};
  }
  VImg img = open_vips(path, format, 1);
  if (!img) return std::nullopt;
  const PixelSize original{img.width(), img.height()};
  const PixelSize target = size_rule(original.width, original.height);
  if (target.width <= 0 || target.height <= 0) return std::nullopt;
  // Shrink-on-load only ever takes us down to the target, never below it.
  for (int shrink = load_shrink(format, original, target, 16); shrink > 1;
       shrink = load_shrink(format, original, target, shrink)) {
    img = open_vips(path, format, shrink);
    if (!img) return std::nullopt;
    if (img.width() >= target.width && img.height() >= target.height) break;
    img = open_vips(path, format, 1);
    if (!img) return std::nullopt;
  }
  if (double(img.width()) * img.height() > kMaxDecodedPixels) return std::nullopt;
  return std::pair{std::move(img), target};
}

// Grey stays one band (the encoder widens it); everything else goes to sRGB by the standard
// conversion (16-bit, CMYK...). Alpha and any extra bands are dropped. The bands kept, or 0.
int to_8bit_grey_or_rgb(VImg& img) {
  const bool grey = is_grey(img.get());
  const VipsInterpretation wanted = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_image_get_interpretation(img.get()) != wanted ||
      vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (!apply(img, [&](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out, wanted, nullptr);
        }))
      return 0;
  }
  const int want_bands = grey ? 1 : 3;
  const int bands = vips_image_get_bands(img.get());
  if (bands > want_bands) {
    if (!apply(img, [&](VipsImage* in, VipsImage** out) {
          return vips_extract_band(in, out, 0, "n", want_bands, nullptr);
        }))
      return 0;
  } else if (bands != want_bands) {
    if (!apply(img, [](VipsImage* in, VipsImage** out) {
          VipsImage* three[3] = {in, in, in};
          return vips_bandjoin(three, out, 3, nullptr);
        }))
      return 0;
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (!apply(img, [](VipsImage* in, VipsImage** out) {
          return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        }))
      return 0;
  }
  return want_bands;
}

bool resize_to(VImg& img, PixelSize target, VipsKernel kernel) {
  if (img.width() == target.width && img.height() == target.height) return true;
  const double hscale = double(target.width) / img.width();
  const double vscale = double(target.height) / img.height();
  if (!apply(img, [&](VipsImage* in, VipsImage** out) {
        return vips_resize(in, out, hscale, "vscale", vscale, "kernel", kernel, nullptr);
      }))
    return false;
  return img.width() == target.width && img.height() == target.height;
}

// Runs the pipeline into packed rows.
std::optional<Pixels> write_pixels(const VImg& img, int bands) {
  Pixels px;
  px.width = img.width();
  px.height = img.height();
  px.bands = bands;
  size_t size = 0;
  void* memory = vips_image_write_to_memory(img.get(), &size);
  if (!memory) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  if (size == std::size_t(px.width) * std::size_t(px.height) * std::size_t(px.bands))
    px.data.assign(bytes, bytes + size);
  g_free(memory);
  if (px.data.empty()) return std::nullopt;
  return px;
}

// The general path (PNG, WebP, TIFF, BMP and the JPEGs libjpeg alone does not turn into RGB,
// such as CMYK): libvips decodes, converts to 8-bit sRGB or grey and reduces with kernel to
// exactly the size that size_rule gives for the stored width and height.
std::optional<Pixels> decode_with_vips(const std::string& path, ImageFormat format,
                                       const SizeRule& size_rule, VipsKernel kernel) {
  auto opened = open_for_target(path, format, size_rule);
  if (!opened) return std::nullopt;
  auto& [img, target] = *opened;
  if (target.width <= 0 || target.height <= 0) return std::nullopt;
  const BudgetHold hold(whole_decode_bytes(format, img.width(), img.height()));
  const int bands = to_8bit_grey_or_rgb(img);
  if (bands == 0 || !resize_to(img, target, kernel)) return std::nullopt;
  return write_pixels(img, bands);
}

// libvips warnings about damaged files are not for the user's terminal; failures are handled.
void quiet_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

bool start_image_codec(const char* argv0) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    // libvips looks for its optional format modules (HEIF, JPEG XL, PDF, slides, ImageMagick)
    // below VIPSHOME at start-up; none of them is used here, and loading them costs start-up
    // time and memory. Pointing it at a folder that does not exist keeps them out.
    g_setenv("VIPSHOME", "/nonexistent", TRUE);
    return_large_blocks_when_freed();
    if (VIPS_INIT(argv0 ? argv0 : "mirelune") != 0) {
      vips_error_clear();
      return;
    }
    // Nothing is kept between calls, and four workers run at once: no operation cache, and
    // one thread per pipeline, so memory stays bounded and predictable.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_concurrency_set(1);
    // Loaders outside the four formats we read (ImageMagick, PDF, ...) stay off.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), quiet_log,
                      nullptr);
    ok = true;
  });
  return ok;
}

std::optional<Pixels> decode_image(FileSystem& fs, const std::string& path, ImageFormat format,
                                   const SizeRule& size_rule, ResampleKernel kernel) {
  if (format == ImageFormat::other) return std::nullopt;
  if (format == ImageFormat::heif) return decode_heif(path, size_rule, kernel);
  if (format == ImageFormat::jpeg) {
    Pixels px;
    switch (decode_jpeg(fs, path, size_rule, kernel, kMaxDecodedPixels, px)) {
      case JpegDecode::kDone:
        return px;
      case JpegDecode::kFailed:
        return std::nullopt;
      case JpegDecode::kNotPlain:
        break;
    }
  }
  return decode_with_vips(
      path, format, size_rule,
      kernel == ResampleKernel::kLanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_CUBIC);
}

std::optional<std::string> codec_missing_reason(ImageFormat format) {
  if (format == ImageFormat::heif && !heif_codec_ready())
    return "HEIC-foto's kunnen hier niet worden gelezen: libheif of libde265 ontbreekt";
  return std::nullopt;
}

}  // namespace mirelune
