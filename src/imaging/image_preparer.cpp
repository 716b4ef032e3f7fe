#include "imaging/image_preparer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/file_error_text.hpp"
#include "imaging/exif_reader.hpp"
#include "imaging/image_codec.hpp"
#include "imaging/pixels.hpp"
#include "platform/crypto.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

namespace {

constexpr int kMaxImagePx = 1024;  // _MAX_IMAGE_PX
constexpr int kJpegQuality = 85;   // _JPEG_QUALITY
constexpr int kThumbQuality = 70;
// The backend refuses anything near this, and reading it whole would only waste memory.
constexpr std::size_t kMaxRawBytes = 32ULL * 1024 * 1024;
constexpr const char* kTooLarge = "bestand te groot (meer dan 32 MB)";
// Nothing to send: the service could only refuse it, and would say so as a transport failure.
constexpr const char* kEmpty = "het bestand is leeg";
// A photo that is not sent because it cannot be decoded, in the service's own words for it.
constexpr const char* kUnreadable = "geen leesbare foto";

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

// Thumbnail size: the side that meets the box becomes its side, the other keeps the ratio.
Size thumbnail_size(int w, int h, int box) {
  if (w <= box && h <= box) return {w, h};
  if (w >= h) return {box, std::max(1, round_half_even(double(h) * box / w))};
  return {std::max(1, round_half_even(double(w) * box / h)), box};
}

// Extension from the last dot of the last component, lower-cased; leading dots do not count.
std::string lower_extension(const std::string& path) {
  const std::string name = path_basename(path);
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
std::expected<std::string, std::string> read_raw_upload(FileSystem& files,
                                                        const std::string& path) {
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

// The codec's pixels of the photo in the format its content tells; a BMP whose header does not
// fit its file never reaches a codec, which would size its buffers from that header.
std::optional<Pixels> decode_photo(FileSystem& files, const std::string& path, ImageFormat format,
                                   const SizeRule& size_rule, ResampleKernel kernel) {
  if (format == ImageFormat::bmp && !bmp_header_fits(files, path)) return std::nullopt;
  return decode_image(files, path, format, size_rule, kernel);
}

}  // namespace

ImagePreparer::ImagePreparer(FileSystem& fs, bool available) : m_fs(fs), m_available(available) {}

bool ImagePreparer::init_codec(const char* argv0) {
  return start_image_codec(argv0);
}

std::expected<UploadImage, std::string> ImagePreparer::compress_image(
    const std::string& path) const {
  if (m_available) {
    const ImageFormat format = sniff_image_format(m_fs, path);
    if (auto px = decode_photo(m_fs, path, format, upload_size, ResampleKernel::kLanczos3)) {
      if (auto jpeg = encode_jpeg(*px, kJpegQuality, true))
        return UploadImage{std::move(*jpeg), "image/jpeg"};
    }
    // HEIF and TIFF go out only as the JPEG made of them: the service reads neither.
    if (format == ImageFormat::heif || format == ImageFormat::tiff) {
      if (auto missing = codec_missing_reason(format)) return std::unexpected(std::move(*missing));
      return std::unexpected(std::string(kUnreadable));
    }
  }
  auto raw = read_raw_upload(m_fs, path);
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

std::optional<std::string> ImagePreparer::thumbnail(const std::string& path, int box) const {
  if (!m_available || box < kThumbBox || box > kMaxThumbBox) return std::nullopt;
  auto px = decode_photo(
      m_fs, path, sniff_image_format(m_fs, path),
      [box](int w, int h) { return thumbnail_size(w, h, box); }, ResampleKernel::kCubic);
  if (!px) return std::nullopt;
  auto jpeg = encode_jpeg(*px, kThumbQuality, false);
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

std::optional<std::string> ImagePreparer::exif_datetime(const std::string& path,
                                                        bool capture_moment) const {
  if (!m_available) return std::nullopt;
  const ImageFormat format = sniff_image_format(m_fs, path);
  return read_exif_datetime(m_fs, path, format, capture_moment);
}

}  // namespace mirelune
