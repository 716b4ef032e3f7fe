#include "imaging/exif_reader.hpp"

#include <cstdint>
#include <memory>

#include "platform/file_system.hpp"

namespace mirelune {

namespace {

// No EXIF block is larger: a JPEG segment holds 64 KB, and cameras stay well below this.
constexpr std::size_t kMaxBlock = 1u << 20;
// How far into a WebP the EXIF chunk is looked for (it follows the image data).
constexpr std::uint64_t kMaxWebpScan = 64u << 20;

constexpr std::uint16_t kDateTimeTag = 0x0132;
constexpr std::uint16_t kExifPointerTag = 0x8769;
constexpr std::uint16_t kDateTimeOriginalTag = 0x9003;
constexpr std::uint16_t kDateTimeDigitizedTag = 0x9004;
constexpr std::uint16_t kAsciiType = 2;

// Reads a file from its start, in order, through the file seam.
class Reader {
 public:
  Reader(FileSystem& fs, const std::string& path) {
    if (fs.open_read(path, m_file) != FileError::none) m_file.reset();
  }
  // Exactly n bytes, or false at the end of the file or on an error.
  bool read(std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t total = 0;
    while (m_file && total < n) {
      std::size_t got = 0;
      if (m_file->read(out.data() + total, n - total, got) != FileError::none || got == 0) break;
      total += got;
    }
    m_offset += total;
    return total == n;
  }
  bool skip(std::uint64_t n) {
    std::string scratch;
    while (n > 0) {
      const std::size_t step = std::size_t(std::min<std::uint64_t>(n, std::uint64_t{64} * 1024));
      if (!read(step, scratch)) return false;
      n -= step;
    }
    return true;
  }
  std::uint64_t offset() const { return m_offset; }

 private:
  std::unique_ptr<ReadableFile> m_file;
  std::uint64_t m_offset = 0;
};

std::uint32_t be16(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 8 | std::uint8_t(s[at + 1]);
}
std::uint32_t be32(const std::string& s, std::size_t at) {
  return be16(s, at) << 16 | be16(s, at + 2);
}
std::uint32_t le32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// One TIFF structure, read where its entries point.
class Tiff {
 public:
  // Nothing when the block holds no TIFF header.
  static std::optional<Tiff> open(std::string_view block) {
    if (block.size() < 8) return std::nullopt;
    if (block.starts_with("II*\0")) return Tiff(block, true);
    if (block.starts_with(std::string_view("MM\0*", 4))) return Tiff(block, false);
    return std::nullopt;
  }
  std::uint64_t first_directory() const { return u32(4); }

  // The 12-byte entry of the tag in the directory at offset ifd; nothing when absent or when
  // the directory runs past the block.
  std::optional<std::uint64_t> entry(std::uint64_t ifd, std::uint16_t tag) const {
    if (ifd + 2 > m_block.size()) return std::nullopt;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint64_t at = ifd + 2 + std::uint64_t(i) * 12;
      if (at + 12 > m_block.size()) return std::nullopt;
      if (u16(at) == tag) return at;
    }
    return std::nullopt;
  }
  // The text of an ASCII entry, up to its first NUL.
  std::optional<std::string> text(std::uint64_t ifd, std::uint16_t tag) const {
    const auto at = entry(ifd, tag);
    if (!at || u16(*at + 2) != kAsciiType) return std::nullopt;
    const std::uint64_t count = u32(*at + 4);
    if (count == 0) return std::nullopt;
    // Four bytes or fewer stand in the entry itself; longer values where its offset points.
    const std::uint64_t start = count <= 4 ? *at + 8 : u32(*at + 8);
    if (start + count > m_block.size()) return std::nullopt;
    const std::string_view value = m_block.substr(std::size_t(start), std::size_t(count));
    return std::string(value.substr(0, value.find('\0')));
  }
  // The directory a pointer entry names, whatever type its writer gave it.
  std::optional<std::uint64_t> pointer(std::uint64_t ifd, std::uint16_t tag) const {
    const auto at = entry(ifd, tag);
    if (!at) return std::nullopt;
    return u32(*at + 8);
  }

 private:
  Tiff(std::string_view block, bool little) : m_block(block), m_little(little) {}
  std::uint32_t u16(std::uint64_t at) const {
    const auto a = std::uint8_t(m_block[std::size_t(at)]);
    const auto b = std::uint8_t(m_block[std::size_t(at) + 1]);
    return m_little ? (a | std::uint32_t(b) << 8) : (std::uint32_t(a) << 8 | b);
  }
  std::uint64_t u32(std::uint64_t at) const {
    return m_little ? (u16(at) | std::uint64_t(u16(at + 2)) << 16)
                    : (std::uint64_t(u16(at)) << 16 | u16(at + 2));
  }

  std::string_view m_block;
  bool m_little;
};

std::optional<std::string> from_jpeg(Reader& in, bool capture_moment) {
  std::string bytes;
  if (!in.read(2, bytes)) return std::nullopt;  // SOI
  for (;;) {
    if (!in.read(1, bytes) || std::uint8_t(bytes[0]) != 0xFF) return std::nullopt;
    std::uint8_t marker = 0xFF;
    while (marker == 0xFF) {  // any number of fill bytes
      if (!in.read(1, bytes)) return std::nullopt;
      marker = std::uint8_t(bytes[0]);
    }
    // Start of scan, end of image: the header is over.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (!in.read(2, bytes)) return std::nullopt;
    const std::uint32_t length = be16(bytes, 0);
    if (length < 2) return std::nullopt;
    if (marker == 0xE1 && length >= 8) {
      if (!in.read(length - 2, bytes)) return std::nullopt;
      if (bytes.starts_with(std::string_view("Exif\0\0", 6)))
        return exif_block_datetime(bytes, capture_moment);
      continue;  // XMP and the like
    }
    if (!in.skip(length - 2)) return std::nullopt;
  }
}

std::optional<std::string> from_png(Reader& in, bool capture_moment) {
  std::string bytes;
  if (!in.read(8, bytes)) return std::nullopt;  // signature
  for (;;) {
    if (!in.read(8, bytes)) return std::nullopt;
    const std::uint32_t length = be32(bytes, 0);
    const std::string type = bytes.substr(4, 4);
    // The header is what comes before the pixel data.
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    if (type == "eXIf" && length <= kMaxBlock) {
      if (!in.read(length, bytes)) return std::nullopt;
      return exif_block_datetime(bytes, capture_moment);
    }
    if (!in.skip(std::uint64_t(length) + 4)) return std::nullopt;  // data and CRC
  }
}

std::optional<std::string> from_webp(Reader& in, bool capture_moment) {
  std::string bytes;
  if (!in.read(12, bytes)) return std::nullopt;  // RIFF, size, WEBP
  // Only the extended format carries metadata, and its header says whether EXIF is there.
  if (!in.read(8, bytes) || bytes.substr(0, 4) != "VP8X") return std::nullopt;
  std::uint32_t length = le32(bytes, 4);
  if (length < 1 || !in.read(1, bytes) || (std::uint8_t(bytes[0]) & 0x08) == 0) return std::nullopt;
  if (!in.skip(std::uint64_t(length) + (length & 1) - 1)) return std::nullopt;
  while (in.offset() < kMaxWebpScan) {
    if (!in.read(8, bytes)) return std::nullopt;
    const std::string type = bytes.substr(0, 4);
    length = le32(bytes, 4);
    if (type == "EXIF" && length <= kMaxBlock) {
      if (!in.read(length, bytes)) return std::nullopt;
      return exif_block_datetime(bytes, capture_moment);
    }
    if (!in.skip(std::uint64_t(length) + (length & 1))) return std::nullopt;  // padded to even
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> exif_block_datetime(std::string_view block, bool capture_moment) {
  constexpr std::string_view kLead("Exif\0\0", 6);
  if (block.size() >= 10 && block.substr(4, 6) == kLead) block.remove_prefix(4);  // HEIF
  if (block.starts_with(kLead)) block.remove_prefix(6);
  const auto tiff = Tiff::open(block);
  if (!tiff) return std::nullopt;
  const std::uint64_t ifd0 = tiff->first_directory();
  if (capture_moment)
    if (const auto exif = tiff->pointer(ifd0, kExifPointerTag))
      for (const std::uint16_t tag : {kDateTimeOriginalTag, kDateTimeDigitizedTag})
        if (auto date = tiff->text(*exif, tag)) return date;
  return tiff->text(ifd0, kDateTimeTag);
}

std::optional<std::string> read_exif_datetime(FileSystem& fs, const std::string& path,
                                              ImageFormat format, bool capture_moment) {
  Reader in(fs, path);
  switch (format) {
    case ImageFormat::jpeg:
      return from_jpeg(in, capture_moment);
    case ImageFormat::png:
      return from_png(in, capture_moment);
    case ImageFormat::webp:
      return from_webp(in, capture_moment);
    default:
      return std::nullopt;
  }
}

}  // namespace mirelune
