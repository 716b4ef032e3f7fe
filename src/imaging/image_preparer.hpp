#pragma once
// Upload images, thumbnails and the EXIF date, on the platform's image codec (image_codec.hpp:
// JPEG, PNG, WebP, BMP, and HEIF and TIFF where the options let them in) and the program's own
// EXIF reader. Thread-safe; keeps nothing.
#include <expected>
#include <optional>
#include <string>

namespace mirelune {

class FileSystem;

struct UploadImage {
  std::string bytes;
  std::string media_type;
};

// Sides of the square a thumbnail may be asked to fit, in pixels: the list's 120 up to enough for
// a grid tile on a high-density screen, and no larger, so a call stays a thumbnail's work.
inline constexpr int kThumbBox = 120;
inline constexpr int kMaxThumbBox = 480;

class ImagePreparer {
 public:
  // Photos are read through `fs`. available=false is the "imaging unavailable" state: raw
  // files, no thumbnails, no dates.
  ImagePreparer(FileSystem& fs, bool available);
  // Starts the codec once per process; false when it cannot be used.
  static bool init_codec(const char* argv0);

  bool available() const { return m_available; }
  // Re-encoded JPEG of at most 1024 px, or the raw file; fails only when the file cannot be read
  // (with the system's description of the error), is too large to send raw, or is empty, and
  // for a HEIF or TIFF that cannot be decoded (the service reads neither): why, in Dutch.
  std::expected<UploadImage, std::string> compress_image(const std::string& path) const;
  // Base64 of a JPEG fitting box x box (never enlarged), or nothing on any failure, a box
  // outside kThumbBox..kMaxThumbBox included.
  std::optional<std::string> thumbnail(const std::string& path, int box = kThumbBox) const;
  // IFD0 DateTime (tag 0x0132) as stored, header-only read; nothing when absent or unavailable.
  // With capture_moment, the moment the photo was taken comes first: DateTimeOriginal, then
  // DateTimeDigitized, then IFD0 DateTime (an edited photo's DateTime is the time of the edit).
  std::optional<std::string> exif_datetime(const std::string& path,
                                           bool capture_moment = false) const;

 private:
  FileSystem& m_fs;
  bool m_available;
};

}  // namespace mirelune
