#include "imaging/exif_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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
  Reader(FileSystem& fs, const std::string& path) : m_fs(fs) {
    if (fs.open_read(path, m_file) != FileError::none) m_file.reset();
  }
  // Where the file was opened, for a second reader of the same file.
  FileSystem& fs() const { return m_fs; }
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
  FileSystem& m_fs;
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

// HEIF keeps EXIF as an item of type 'Exif': the meta box near the start names it (iinf) and
// says where its bytes are (iloc), in the file or in the meta box's own data (idat).
constexpr std::uint64_t kMaxMetaBox = 4u << 20;

// Reads big-endian fields in order from a box; any read past its end leaves ok false.
struct Fields {
  std::string_view data;
  std::size_t at = 0;
  bool ok = true;

  std::uint64_t uint(std::size_t bytes) {
    if (bytes > 8 || data.size() - std::min(at, data.size()) < bytes) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | std::uint8_t(data[at + i]);
    at += bytes;
    return v;
  }
  std::string_view take(std::uint64_t n) {
    if (!ok || n > data.size() - std::min(at, data.size())) {
      ok = false;
      return {};
    }
    const std::string_view out = data.substr(at, std::size_t(n));
    at += std::size_t(n);
    return out;
  }
};

// The next box in fields: its type and contents after the header (a FullBox's version and flags
// included); nothing at the end or when it runs past it.
std::optional<std::pair<std::string, std::string_view>> next_box(Fields& in) {
  if (in.at >= in.data.size()) return std::nullopt;
  std::uint64_t size = in.uint(4);
  const std::string_view type = in.take(4);
  std::uint64_t header = 8;
  if (size == 1) {
    size = in.uint(8);
    header = 16;
  } else if (size == 0) {
    size = in.data.size() - in.at + header;
  }
  if (!in.ok || size < header) return std::nullopt;
  const std::string_view body = in.take(size - header);
  if (!in.ok) return std::nullopt;
  return std::pair{std::string(type), body};
}

std::optional<std::string_view> child(std::string_view box, std::size_t skip, const char* type) {
  Fields in{box, skip};
  while (auto b = next_box(in))
    if (b->first == type) return b->second;
  return std::nullopt;
}

// The ID of the first item of type 'Exif' in iinf.
std::optional<std::uint32_t> exif_item(std::string_view iinf) {
  Fields in{iinf};
  const std::uint64_t version = in.uint(1);
  in.uint(3);
  const std::uint64_t count = in.uint(version == 0 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    const auto infe = next_box(in);
    if (!infe || infe->first != "infe") return std::nullopt;
    Fields entry{infe->second};
    const std::uint64_t entry_version = entry.uint(1);
    entry.uint(3);
    if (entry_version < 2) continue;  // no item types before version 2
    const std::uint64_t id = entry.uint(entry_version == 2 ? 2 : 4);
    entry.uint(2);  // protection index
    if (entry.take(4) == "Exif" && entry.ok) return std::uint32_t(id);
  }
  return std::nullopt;
}

// Where an item's bytes are, from iloc: in the file (method 0) or in idat (method 1).
struct Extent {
  std::uint64_t offset, length;
};
struct Location {
  bool in_idat = false;
  std::vector<Extent> extents;
};

std::optional<Location> item_location(std::string_view iloc, std::uint32_t item) {
  Fields in{iloc};
  const std::uint64_t version = in.uint(1);
  in.uint(3);
  const std::uint64_t sizes = in.uint(2);
  const std::size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15,
                    base_size = (sizes >> 4) & 15, index_size = version > 0 ? sizes & 15 : 0;
  const std::uint64_t count = in.uint(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    const std::uint64_t id = in.uint(version < 2 ? 2 : 4);
    const std::uint64_t method = version > 0 ? in.uint(2) & 15 : 0;
    in.uint(2);  // data reference
    const std::uint64_t base = in.uint(base_size);
    const std::uint64_t extents = in.uint(2);
    Location where{method == 1, {}};
    for (std::uint64_t e = 0; e < extents && in.ok; ++e) {
      in.uint(index_size);
      const std::uint64_t offset = in.uint(offset_size);
      where.extents.push_back({base + offset, in.uint(length_size)});
    }
    if (in.ok && id == item) {
      if (method > 1 || where.extents.empty()) return std::nullopt;
      return where;
    }
  }
  return std::nullopt;
}

// The item's bytes, at most kMaxBlock of them; extents in the file are read with a reader of
// their own, since they may lie before the meta box.
std::optional<std::string> item_bytes(FileSystem& fs, const std::string& path,
                                      std::string_view meta, const Location& where) {
  std::string out;
  const auto idat = where.in_idat ? child(meta, 4, "idat") : std::nullopt;
  if (where.in_idat && !idat) return std::nullopt;
  for (const Extent& e : where.extents) {
    if (e.length > kMaxBlock - out.size()) return std::nullopt;
    if (idat) {
      Fields data{*idat, std::size_t(std::min<std::uint64_t>(e.offset, idat->size() + 1))};
      const std::string_view part = data.take(e.length);
      if (!data.ok) return std::nullopt;
      out += part;
      continue;
    }
    Reader file(fs, path);
    std::string part;
    if (!file.skip(e.offset) || !file.read(std::size_t(e.length), part)) return std::nullopt;
    out += part;
  }
  return out;
}

std::optional<std::string> from_heif(Reader& in, const std::string& path, bool capture_moment) {
  std::string header, meta;
  for (;;) {  // the top-level boxes up to meta
    if (!in.read(8, header)) return std::nullopt;
    std::uint64_t size = be32(header, 0);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(8, meta)) return std::nullopt;
      size = std::uint64_t(be32(meta, 0)) << 32 | be32(meta, 4);
      header_size = 16;
    }
    if (size < header_size) return std::nullopt;
    if (header.substr(4, 4) == "meta") {
      if (size - header_size > kMaxMetaBox || !in.read(std::size_t(size - header_size), meta))
        return std::nullopt;
      break;
    }
    if (!in.skip(size - header_size)) return std::nullopt;
  }
  const auto iinf = child(meta, 4, "iinf");
  const auto iloc = child(meta, 4, "iloc");
  const auto item = iinf ? exif_item(*iinf) : std::nullopt;
  const auto where = item && iloc ? item_location(*iloc, *item) : std::nullopt;
  const auto bytes = where ? item_bytes(in.fs(), path, meta, *where) : std::nullopt;
  // The item starts with the offset of the TIFF header behind it.
  if (!bytes || bytes->size() < 4) return std::nullopt;
  const std::uint64_t start = 4 + std::uint64_t(be32(*bytes, 0));
  if (start > bytes->size()) return std::nullopt;
  return exif_block_datetime(std::string_view(*bytes).substr(std::size_t(start)), capture_moment);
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
    case ImageFormat::heif:
      return from_heif(in, path, capture_moment);
    default:
      return std::nullopt;
  }
}

}  // namespace mirelune
