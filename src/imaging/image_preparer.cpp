#include "imaging/image_preparer.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libexif/exif-data.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "common/file_error_text.hpp"
#include "imaging/decode_budget.hpp"
#include "imaging/jpeg_codec.hpp"
#include "imaging/pixels.hpp"
#include "imaging/resampler.hpp"
#include "platform/crypto.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "platform/memory.hpp"

namespace mirelune {

namespace {

constexpr int kMaxImagePx = 1024;  // _MAX_IMAGE_PX
constexpr int kJpegQuality = 85;   // _JPEG_QUALITY
constexpr int kThumbBox = 120;
constexpr int kThumbQuality = 70;
// Decoded pixels we are willing to hold for one image (after shrink-on-load). Larger images,
// including small files that declare huge sizes, go out as the raw file instead.
constexpr double kMaxDecodedPixels = 100e6;
// The backend refuses anything near this, and reading it whole would only waste memory.
constexpr std::size_t kMaxRawBytes = 32ULL * 1024 * 1024;
constexpr const char* kTooLarge = "bestand te groot (meer dan 32 MB)";
// Nothing to send: the service could only refuse it, and would say so as a transport failure.
constexpr const char* kEmpty = "het bestand is leeg";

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

enum class Format { kJpeg, kPng, kWebp, kBmp, kHeif, kTiff, kOther };

// The brands of HEIF files with HEVC images, as phones write them.
bool is_heif_brand(const unsigned char* brand) {
  static constexpr std::array<const char*, 8> kBrands = {"heic", "heix", "hevc", "hevx",
                                                         "heim", "heis", "mif1", "msf1"};
  return std::any_of(kBrands.begin(), kBrands.end(),
                     [&](const char* b) { return std::memcmp(brand, b, 4) == 0; });
}

// Only these formats are decoded; the decision is made on the content, not the name (HEIF and
// TIFF reach here only when the image-file test let their extensions in).
Format sniff(const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  if (system_file_system()->open_read(path, file) != FileError::none) return Format::kOther;
  std::array<unsigned char, 16> head{};
  std::size_t n = 0;
  if (file->read(reinterpret_cast<char*>(head.data()), head.size(), n) != FileError::none)
    return Format::kOther;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::kJpeg;
  if (n >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::kPng;
  if (n >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
      std::memcmp(head.data() + 8, "WEBP", 4) == 0)
    return Format::kWebp;
  if (n >= 14 && head[0] == 'B' && head[1] == 'M') return Format::kBmp;
  if (n >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0 && is_heif_brand(head.data() + 8))
    return Format::kHeif;
  if (n >= 4 &&
      (std::memcmp(head.data(), "II*\0", 4) == 0 || std::memcmp(head.data(), "MM\0*", 4) == 0))
    return Format::kTiff;
  return Format::kOther;
}

// libvips keeps its HEIF loader in a module of its own, which start-up leaves out (see
// init_codec): it is loaded at the first HEIF photo, once.
bool heif_loader_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
#ifdef MIRELUNE_VIPS_MODULE_DIR
    const char* dir = MIRELUNE_VIPS_MODULE_DIR;
    gchar* path = g_build_filename(dir, "vips-heif.so", nullptr);
    // Kept for the process: the types it registers live as long.
    GModule* module = g_module_open(path, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    g_free(path);
    ready = module != nullptr && vips_type_find("VipsOperation", "heifload") != 0;
#endif
  });
  return ready;
}

// Header-only open with libvips (no pixels decoded until the pipeline runs). shrink > 1 asks
// the decoder to scale down while decoding.
VImg open_vips(const std::string& path, Format format, int shrink) {
  VImg img;
  int rc = -1;
  const char* p = path.c_str();
  switch (format) {
    case Format::kJpeg:
      rc = vips_jpegload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                         VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr);
      break;
    case Format::kPng:
      rc = vips_pngload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                        VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Format::kWebp:
      rc = vips_webpload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                         VIPS_FAIL_ON_TRUNCATED, "scale", 1.0 / shrink, nullptr);
      break;
    case Format::kHeif:
      if (heif_loader_ready())
        rc = vips_heifload(p, img.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Format::kTiff:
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

// HEIF and TIFF decode the whole image at once: the decoded planes and the RGB copy are held
// by the budget, like a progressive JPEG's coefficients.
class BudgetHold {
 public:
  explicit BudgetHold(std::size_t bytes) : m_bytes(bytes) {
    if (m_bytes) DecodeBudget::shared().acquire(m_bytes);
  }
  ~BudgetHold() {
    if (m_bytes) DecodeBudget::shared().release(m_bytes);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  std::size_t m_bytes;
};

std::size_t whole_decode_bytes(Format format, int width, int height) {
  if (format != Format::kHeif && format != Format::kTiff) return 0;
  // HEVC's planes at 4:2:0 (1.5 bytes a pixel) and the interleaved RGB the loader makes of them.
  return std::size_t(width) * std::size_t(height) * 9 / 2;
}

// libvips has no BMP loader of its own (only ImageMagick's, which is slow and greedy), so BMP
// goes through gdk-pixbuf, which reads RLE and every bit depth, and the pixels are handed over.
// gdk-pixbuf decodes the whole image into memory, hence the lower limit.
constexpr double kMaxBmpPixels = 50e6;

void unref_pixbuf(VipsImage*, gpointer pixbuf) {
  g_object_unref(pixbuf);
}

// gdk-pixbuf sizes its buffers from the header's own claims and fills missing pixels in silence:
// a claim of four billion colours reserved 16 GiB before reading a byte of it, and 71 bytes
// claiming 33 MP took seconds to "decode". A header, colour table or uncompressed pixel block
// that cannot fit in the file is a damaged file, not a photo.
bool bmp_header_fits(const std::string& path) {
  std::array<unsigned char, 54> head{};
  FileSystem& fs = *system_file_system();
  std::unique_ptr<ReadableFile> f;
  FileStatus st;
  if (fs.open_read(path, f) != FileError::none || fs.status(path, true, st) != FileError::none)
    return false;
  std::size_t got = 0;
  for (std::size_t n = 1; got < head.size() && n > 0; got += n) {
    if (f->read(reinterpret_cast<char*>(head.data()) + got, head.size() - got, n) !=
        FileError::none)
      return false;
  }
  const std::uint64_t file_size = st.size;
  auto u32 = [&](std::size_t at) {
    return std::uint64_t(head[at]) | std::uint64_t(head[at + 1]) << 8 |
           std::uint64_t(head[at + 2]) << 16 | std::uint64_t(head[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) {
    return std::uint64_t(head[at]) | std::uint64_t(head[at + 1]) << 8;
  };
  if (got < 26) return false;
  const std::uint64_t size = file_size;
  const std::uint64_t header_size = u32(14);
  if (14 + header_size > size) return false;
  std::uint64_t width, height, bits, compression = 0, colours = 0;
  if (header_size < 40) {  // the old core header: 16-bit sizes, never compressed
    width = u16(18);
    height = u16(20);
    bits = u16(24);
  } else {
    if (got < 54) return false;
    width = std::uint64_t(std::abs(std::int64_t(std::int32_t(u32(18)))));
    height = std::uint64_t(std::abs(std::int64_t(std::int32_t(u32(22)))));  // negative: top-down
    bits = u16(28);
    compression = u32(30);
    colours = u32(46);
  }
  if (14 + header_size + colours * 4 > size) return false;
  // Run-length and embedded JPEG/PNG data have no size known from the header.
  const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
  if (!uncompressed) return true;
  const std::uint64_t row_bytes = (width * bits + 31) / 32 * 4;
  return u32(10) + row_bytes * height <= size;
}

VImg decode_bmp(const std::string& path) {
  if (!bmp_header_fits(path)) return VImg();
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

using Size = PixelSize;

int round_half_even(double v) {
  return static_cast<int>(std::nearbyint(v));
}

// Upload size: longer side at most 1024, each side rounded to nearest with ties to even.
Size upload_size(int w, int h) {
  const int longer = std::max(w, h);
  if (longer <= kMaxImagePx) return {w, h};
  const double factor = double(kMaxImagePx) / double(longer);
  return {round_half_even(w * factor), round_half_even(h * factor)};
}

// Thumbnail size: the side that meets the 120 bound becomes 120, the other keeps the ratio.
Size thumbnail_size(int w, int h) {
  if (w <= kThumbBox && h <= kThumbBox) return {w, h};
  if (w >= h) return {kThumbBox, std::max(1, round_half_even(double(h) * kThumbBox / w))};
  return {std::max(1, round_half_even(double(w) * kThumbBox / h)), kThumbBox};
}

// Largest decoder shrink (8, 4, 2) that leaves both sides at least the target, or 1. libvips
// rounds the shrunk size down for JPEG and to nearest for WebP: down is the safe guess.
int load_shrink(Format format, Size original, Size target, int below) {
  if (format != Format::kJpeg && format != Format::kWebp) return 1;
  for (int s : {8, 4, 2})
    if (s < below && original.width / s >= target.width && original.height / s >= target.height)
      return s;
  return 1;
}

bool is_grey(VipsImage* img) {
  const VipsInterpretation i = vips_image_get_interpretation(img);
  return i == VIPS_INTERPRETATION_B_W || i == VIPS_INTERPRETATION_GREY16;
}

// The general path (PNG, WebP, BMP and the JPEGs libjpeg alone does not turn into RGB, such as
// CMYK): libvips decodes, converts to 8-bit sRGB or grey and reduces with kernel to exactly the
// size that size_rule gives for the stored width and height.
std::optional<Pixels> decode_with_vips(const std::string& path, Format format,
                                       const std::function<Size(int, int)>& size_rule,
                                       VipsKernel kernel) {
  VImg img;
  Size target{};
  if (format == Format::kBmp) {
    img = decode_bmp(path);
    if (!img) return std::nullopt;
    target = size_rule(img.width(), img.height());
  } else {
    img = open_vips(path, format, 1);
    if (!img) return std::nullopt;
    const Size original{img.width(), img.height()};
    target = size_rule(original.width, original.height);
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
  }
  if (target.width <= 0 || target.height <= 0) return std::nullopt;
  const BudgetHold hold(whole_decode_bytes(format, img.width(), img.height()));

  // Grey stays one band (the encoder widens it); everything else goes to sRGB by the standard
  // conversion (16-bit, CMYK...). Alpha and any extra bands are dropped.
  const bool grey = is_grey(img.get());
  const VipsInterpretation wanted = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_image_get_interpretation(img.get()) != wanted ||
      vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (!apply(img, [&](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out, wanted, nullptr);
        }))
      return std::nullopt;
  }
  const int want_bands = grey ? 1 : 3;
  const int bands = vips_image_get_bands(img.get());
  if (bands > want_bands) {
    if (!apply(img, [&](VipsImage* in, VipsImage** out) {
          return vips_extract_band(in, out, 0, "n", want_bands, nullptr);
        }))
      return std::nullopt;
  } else if (bands != want_bands) {
    if (!apply(img, [](VipsImage* in, VipsImage** out) {
          VipsImage* three[3] = {in, in, in};
          return vips_bandjoin(three, out, 3, nullptr);
        }))
      return std::nullopt;
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (!apply(img, [](VipsImage* in, VipsImage** out) {
          return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        }))
      return std::nullopt;
  }

  if (img.width() != target.width || img.height() != target.height) {
    const double hscale = double(target.width) / img.width();
    const double vscale = double(target.height) / img.height();
    if (!apply(img, [&](VipsImage* in, VipsImage** out) {
          return vips_resize(in, out, hscale, "vscale", vscale, "kernel", kernel, nullptr);
        }))
      return std::nullopt;
    if (img.width() != target.width || img.height() != target.height) return std::nullopt;
  }

  Pixels px;
  px.width = img.width();
  px.height = img.height();
  px.bands = want_bands;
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

// 8-bit grey or RGB pixels of the photo at the size size_rule gives; nothing on any failure.
std::optional<Pixels> decode_pixels(const std::string& path,
                                    const std::function<Size(int, int)>& size_rule,
                                    ResampleKernel kernel) {
  const Format format = sniff(path);
  if (format == Format::kOther) return std::nullopt;
  if (format == Format::kJpeg) {
    Pixels px;
    switch (decode_jpeg(path, size_rule, kernel, kMaxDecodedPixels, px)) {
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

// Extension from the last dot of the last component, lower-cased; leading dots do not count.
std::string lower_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto start = name.find_first_not_of('.');
  if (start == std::string::npos) return "";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// The whole file as stored; the error in the words of the program's other file messages.
std::expected<std::string, std::string> read_raw_upload(const std::string& path) {
  FileSystem& files = *system_file_system();
  FileStatus st;
  if (FileError e = files.status(path, true, st); e != FileError::none)
    return std::unexpected(file_error_text(e));
  if (st.type == FileType::folder) return std::unexpected(file_error_text(FileError::is_folder));
  if (st.size > kMaxRawBytes) return std::unexpected(std::string(kTooLarge));
  auto bytes = read_whole_file(files, path, kMaxRawBytes);
  if (!bytes) {
    // Refused past the limit: the file grew while it was read.
    if (bytes.error().error == FileError::too_large) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(file_error_text(bytes.error().error));
  }
  // Tested on what was read, not the size the status gave: the file may shrink in between.
  if (bytes->empty()) return std::unexpected(std::string(kEmpty));
  return std::move(*bytes);
}

std::optional<std::string> ascii_entry(ExifContent* ifd, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(ifd, tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(entry->data);
  return std::string(text, strnlen(text, entry->size));
}

// The date of an EXIF block as libvips hands it out (with or without the "Exif\0\0" header:
// PNG and WebP carry the bare TIFF structure; HEIF puts a 4-byte offset in front of it).
std::optional<std::string> datetime_from_exif_blob(const unsigned char* data, std::size_t size,
                                                   bool capture_moment) {
  static const unsigned char kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (size >= 10 && std::memcmp(data + 4, kHeader, 6) == 0) {
    data += 4;
    size -= 4;
  }
  std::string framed;
  if (size < 6 || std::memcmp(data, kHeader, 6) != 0) {
    framed.assign(reinterpret_cast<const char*>(kHeader), 6);
    framed.append(reinterpret_cast<const char*>(data), size);
    data = reinterpret_cast<const unsigned char*>(framed.data());
    size = framed.size();
  }
  ExifData* exif = exif_data_new();
  if (!exif) return std::nullopt;
  // Read what is stored; the "fix" pass would add or change entries.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif, data, static_cast<unsigned int>(size));
  std::optional<std::string> result;
  if (capture_moment) {
    result = ascii_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
    if (!result) result = ascii_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_DIGITIZED);
  }
  if (!result) result = ascii_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME);
  exif_data_unref(exif);
  return result;
}

// libvips warnings about damaged files are not for the user's terminal; failures are handled.
void quiet_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

ImagePreparer::ImagePreparer(bool available) : m_available(available) {}

bool ImagePreparer::init_codec(const char* argv0) {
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

std::expected<UploadImage, std::string> ImagePreparer::compress_image(
    const std::string& path) const {
  if (m_available) {
    if (auto px = decode_pixels(path, upload_size, ResampleKernel::kLanczos3)) {
      if (auto jpeg = encode_jpeg(*px, kJpegQuality, true))
        return UploadImage{std::move(*jpeg), "image/jpeg"};
    }
  }
  auto raw = read_raw_upload(path);
  if (!raw) return std::unexpected(raw.error());
  const std::string ext = lower_extension(path);
  std::string media_type = "image/jpeg";
  if (ext == ".png")
    media_type = "image/png";
  else if (ext == ".webp")
    media_type = "image/webp";
  else if (ext == ".bmp")
    media_type = "image/bmp";
  return UploadImage{std::move(*raw), std::move(media_type)};
}

std::optional<std::string> ImagePreparer::thumbnail(const std::string& path) const {
  if (!m_available) return std::nullopt;
  auto px = decode_pixels(path, thumbnail_size, ResampleKernel::kCubic);
  if (!px) return std::nullopt;
  auto jpeg = encode_jpeg(*px, kThumbQuality, false);
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

std::optional<std::string> ImagePreparer::exif_datetime(const std::string& path,
                                                        bool capture_moment) const {
  if (!m_available) return std::nullopt;
  const Format format = sniff(path);
  if (format != Format::kJpeg && format != Format::kPng && format != Format::kWebp &&
      format != Format::kHeif)
    return std::nullopt;
  VImg img = open_vips(path, format, 1);
  if (!img) return std::nullopt;
  const void* data = nullptr;
  size_t size = 0;
  if (vips_image_get_typeof(img.get(), VIPS_META_EXIF_NAME) == 0 ||
      vips_image_get_blob(img.get(), VIPS_META_EXIF_NAME, &data, &size) != 0 || !data ||
      size == 0) {
    vips_error_clear();
    return std::nullopt;
  }
  return datetime_from_exif_blob(static_cast<const unsigned char*>(data), size, capture_moment);
}

}  // namespace mirelune
