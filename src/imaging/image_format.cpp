// What the image preparation tells from a file's first bytes, the same on every platform.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imaging/image_codec.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

namespace {

// Up to capacity bytes from the start of the file (fewer at its end), and its size when asked;
// 0 when it cannot be read.
std::size_t read_head(FileSystem& files, const std::string& path, unsigned char* out,
                      std::size_t capacity, std::uint64_t* file_size = nullptr) {
  if (file_size) {
    FileStatus st;
    if (files.status(path, true, st) != FileError::none) return 0;
    *file_size = st.size;
  }
  std::unique_ptr<ReadableFile> file;
  if (files.open_read(path, file) != FileError::none) return 0;
  std::size_t total = 0;
  while (total < capacity) {
    std::size_t n = 0;
    if (file->read(reinterpret_cast<char*>(out) + total, capacity - total, n) != FileError::none)
      return 0;
    if (n == 0) break;
    total += n;
  }
  return total;
}

// The brands of HEIF files with HEVC images, as phones write them.
bool is_heif_brand(const unsigned char* brand) {
  static constexpr std::array<const char*, 8> kBrands = {"heic", "heix", "hevc", "hevx",
                                                         "heim", "heis", "mif1", "msf1"};
  return std::any_of(kBrands.begin(), kBrands.end(),
                     [&](const char* b) { return std::memcmp(brand, b, 4) == 0; });
}

}  // namespace

ImageFormat sniff_image_format(FileSystem& fs, const std::string& path) {
  std::array<unsigned char, 16> head{};
  const std::size_t n = read_head(fs, path, head.data(), head.size());
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return ImageFormat::jpeg;
  if (n >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  if (n >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
      std::memcmp(head.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  if (n >= 14 && head[0] == 'B' && head[1] == 'M') return ImageFormat::bmp;
  if (n >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0 && is_heif_brand(head.data() + 8))
    return ImageFormat::heif;
  if (n >= 4 &&
      (std::memcmp(head.data(), "II*\0", 4) == 0 || std::memcmp(head.data(), "MM\0*", 4) == 0))
    return ImageFormat::tiff;
  return ImageFormat::other;
}

// A claim of four billion colours made gdk-pixbuf reserve 16 GiB before reading a byte of it,
// and 71 bytes claiming 33 MP took seconds to "decode".
bool bmp_header_fits(FileSystem& fs, const std::string& path) {
  std::array<unsigned char, 54> head{};
  std::uint64_t size = 0;
  const std::size_t got = read_head(fs, path, head.data(), head.size(), &size);
  auto u32 = [&](std::size_t at) {
    return std::uint64_t(head[at]) | std::uint64_t(head[at + 1]) << 8 |
           std::uint64_t(head[at + 2]) << 16 | std::uint64_t(head[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) {
    return std::uint64_t(head[at]) | std::uint64_t(head[at + 1]) << 8;
  };
  if (got < 26) return false;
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

}  // namespace mirelune
