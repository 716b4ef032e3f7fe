// The program's own EXIF DateTime reader, on hand-made blocks and the three containers that
// carry them. Runs on every platform: it decodes no image.
#include "imaging/exif_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "heif_fixture.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

// The text is 19 characters, so with its terminating NUL it takes the 20 bytes that the DateTime
// entries below give as their count.
const std::string kDate = "2023:07:15 10:20:30";

// A TIFF block whose IFD0 holds the given entries (tag, type, count, inline value or offset),
// followed by extra bytes at offset 8 + 2 + 12 * entries + 4.
struct Entry {
  // An ASCII value (type 2) of up to four bytes, NUL included, stands in value itself; a longer
  // one stands elsewhere and value holds its offset from the start of the TIFF block.
  std::uint16_t tag, type;
  std::uint32_t count, value;
};
// Builds header, IFD0 and trailing bytes in one byte order. The value is written as a 32-bit
// number, so text given inline comes out in reading order only in a little-endian block:
// 0x00333231 becomes the bytes "123" and a NUL.
std::string tiff(bool little, const std::vector<Entry>& entries, const std::string& extra = "") {
  auto u16 = [&](std::uint32_t v) {
    // Only the low 16 bits of v survive the casts, which is why u32 can hand over its halves
    // without a further conversion.
    return little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
  };
  auto u32 = [&](std::uint32_t v) {
    return little ? u16(v & 0xffff) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xffff);
  };
  // The explicit length 4 keeps the NUL that belongs to the magic number; without it the string
  // would end there and the offsets after it would be wrong.
  std::string out = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  // IFD0 follows the eight header bytes directly, so its offset is 8.
  out += u32(8) + u16(std::uint32_t(entries.size()));
  for (const auto& e : entries) out += u16(e.tag) + u16(e.type) + u32(e.count) + u32(e.value);
  // The zero is the offset of the next directory and says there is none. Its four bytes are the "+
  // 4" in extra_at().
  return out + u32(0) + extra;
}
// Where the extra bytes of tiff() start.
std::uint32_t extra_at(std::size_t entries) {
  // With one entry this gives 26, with two 38. The argument must match the number of entries
  // passed to tiff(), or the values point to the wrong place.
  return std::uint32_t(8 + 2 + 12 * entries + 4);
}
// A 63-byte block: two entries, "Acme" with its NUL at 38, the date at 43. The maker entry in
// front makes the reader step over a tag it does not want.
std::string dated(bool little = true) {
  return tiff(little, {{0x010F, 2, 5, extra_at(2)}, {0x0132, 2, 20, extra_at(2) + 5}},
              std::string("Acme\0", 5) + kDate + '\0');
}

// Offsets count from the TIFF header, so the same block must give the same date with and without
// the six-byte Exif lead. Broken blocks must give nullopt, not a partial date and not a read
// outside the block.
TEST(ExifBlock, Ifd0DateTimeAsStored) {
  const std::string exif = std::string("Exif\0\0", 6);
  // Two cases hang on exact numbers. Offset 0xFFFFFFF0 plus 20 wraps to 4 in 32-bit arithmetic, so
  // a bounds check that adds them in 32 bits would accept it. Cutting dated() to 20 bytes leaves
  // the header, an entry count of 2 and only ten bytes of the first twelve-byte entry.
  struct Case {
    const char* what;
    std::string block;
    std::optional<std::string> date;
  } cases[] = {
      {"little-endian", exif + dated(true), kDate},
      {"big-endian", exif + dated(false), kDate},
      {"without the Exif lead", dated(), kDate},
      {"up to the first NUL",
       tiff(true, {{0x0132, 2, 8, extra_at(1)}}, std::string("2023\0xyz", 8)), "2023"},
      {"four bytes stand in the entry", tiff(true, {{0x0132, 2, 4, 0x00333231}}), "123"},
      {"no terminating NUL", tiff(true, {{0x0132, 2, 5, extra_at(1)}}, "abcde"), "abcde"},
      {"not text", tiff(true, {{0x0132, 3, 1, 7}}), std::nullopt},
      {"empty", tiff(true, {{0x0132, 2, 0, 0}}), std::nullopt},
      {"only other tags", tiff(true, {{0x010F, 2, 4, 0x00656d41}}), std::nullopt},
      {"value past the end", tiff(true, {{0x0132, 2, 20, extra_at(1)}}, "2023"), std::nullopt},
      {"offset far outside", tiff(true, {{0x0132, 2, 20, 0xFFFFFFF0u}}), std::nullopt},
      {"more entries than bytes", dated().substr(0, 20), std::nullopt},
      {"IFD offset outside", std::string("II*\0\xff\xff\xff\x7f", 8), std::nullopt},
      {"not TIFF", exif + "IX*\0" + std::string(20, '\0'), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exif_block_datetime(c.block), c.date);
  }
}

// IFD0 with its DateTime and a pointer to an Exif directory holding the given dates.
std::string with_exif_directory(const std::vector<std::pair<std::uint16_t, std::string>>& dates) {
  // 38 + 20 = 58: the sub-directory starts straight after the date and its NUL.
  const std::uint32_t exif_at = extra_at(2) + 20;  // after IFD0's own date
  std::vector<Entry> sub;
  std::string values;
  // The texts come behind the sub-directory's count, entries and next-offset: at 88 for two dates,
  // 76 for one, 64 for none. These offsets count from the start of the outer block, so they stay
  // right when the sub-directory loses its own header below.
  const std::uint32_t values_at = exif_at + 2 + 12 * std::uint32_t(dates.size()) + 4;
  for (const auto& [tag, text] : dates) {
    // values.size() is read before the text is appended, so it is this text's own start. With two
    // dates the first lies at 88 and the second at 108.
    sub.push_back(
        {tag, 2, std::uint32_t(text.size() + 1), values_at + std::uint32_t(values.size())});
    values += text + '\0';
  }
  // The sub-directory, written as tiff() writes IFD0, without its eight-byte header.
  const std::string directory = tiff(true, sub).substr(8);
  // Tag 0x8769 with type 4 (a 32-bit number) holds the offset of the Exif directory in its value
  // field, not a value of its own.
  return tiff(true, {{0x0132, 2, 20, extra_at(2)}, {0x8769, 4, 1, exif_at}},
              "2024:01:02 03:04:05" + std::string(1, '\0')) +
         directory + values;
}

// With the flag set, the original date (0x9003) wins over the digitized one (0x9004), and IFD0's
// DateTime comes last. Without it only IFD0's counts, even when both others are there. The dates
// differ, so a wrong choice shows in the result.
TEST(ExifBlock, MomentOfTakingFirstWhenAsked) {
  const std::string original = "2019:05:06 07:08:09", digitized = "2020:01:01 00:00:01";
  const std::string edited = "2024:01:02 03:04:05";
  const std::string both = with_exif_directory({{0x9003, original}, {0x9004, digitized}});
  const std::string digitized_only = with_exif_directory({{0x9004, digitized}});
  // The Exif directory is present but has zero entries, so the reader has to come back from it to
  // IFD0's date.
  const std::string neither = with_exif_directory({});
  struct Case {
    const char* what;
    std::string block;
    bool capture;
    std::string date;
  } cases[] = {
      {"original first", both, true, original},
      {"then digitized", digitized_only, true, digitized},
      {"then the edit", neither, true, edited},
      {"the edit when not asked", both, false, edited},
      {"behind HEIF's offset", std::string("\0\0\0\6Exif\0\0", 10) + both, true, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exif_block_datetime(c.block, c.capture), c.date);
  }
}

// Byte order of PNG chunk lengths and of the offset in front of a HEIF Exif item.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Byte order of RIFF sizes, used for WebP.
std::string le32(std::uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string jpeg_segment(unsigned char marker, const std::string& body) {
  // A JPEG segment length counts its own two bytes but not the marker: a 14-byte body gives 16.
  // Two bytes hold at most 65535, so a body may be no longer than 65533 bytes.
  const std::size_t n = body.size() + 2;
  return std::string{char(0xFF), char(marker), char(n >> 8), char(n & 0xFF)} + body;
}
std::string png_chunk(const std::string& type, const std::string& body) {
  // The length counts the body alone, not type or checksum. "crc!" only fills the four checksum
  // bytes, so these cases pass only with a reader that does not verify them.
  return be32(std::uint32_t(body.size())) + type + body + "crc!";
}
std::string riff_chunk(const std::string& type, const std::string& body) {
  std::string out = type + le32(std::uint32_t(body.size())) + body;
  // RIFF chunks start at even offsets, and the padding byte is not counted in the size: "abc" has
  // size 3 but takes four bytes. The 63-byte dated() block is padded too.
  if (body.size() % 2) out += '\0';
  return out;
}
// The VP8X body is ten bytes with the flags first; bit 0x08 announces EXIF.
std::string webp(unsigned char flags, const std::string& chunks) {
  const std::string body =
      "WEBP" + riff_chunk("VP8X", std::string(1, char(flags)) + std::string(9, '\0')) + chunks;
  // The RIFF size leaves out the eight bytes of "RIFF" and the size itself but includes "WEBP".
  return "RIFF" + le32(std::uint32_t(body.size())) + body;
}

// Position decides as much as content: EXIF behind a JPEG scan or behind PNG pixel data is not
// found, while in WebP it is found after the image data, provided the header flag is set.
TEST(ExifFile, FromTheHeaderOfEachContainer) {
  const std::string block = std::string("Exif\0\0", 6) + dated();
  const std::string soi("\xFF\xD8", 2);
  const std::string app0 = jpeg_segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  // XMP uses the same marker 0xE1 as EXIF, so the reader must look at the start of the body and go
  // on when it is not the Exif lead.
  const std::string xmp = jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
  // The bytes after the scan header stand for pixel data; none is 0xFF, so they cannot be taken
  // for a marker.
  const std::string scan = jpeg_segment(0xDA, std::string(10, '\0')) + std::string(50, '\x55');
  const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
  const std::string ihdr = png_chunk("IHDR", std::string(13, '\1'));
  struct Case {
    const char* what;
    ImageFormat format;
    std::string bytes;
    std::optional<std::string> date;
  } cases[] = {
      {"JPEG after APP0 and XMP", ImageFormat::jpeg,
       soi + app0 + xmp + jpeg_segment(0xE1, block) + scan, kDate},
      {"JPEG, fill bytes before a marker", ImageFormat::jpeg,
       soi + "\xFF\xFF" + jpeg_segment(0xE1, block), kDate},
      {"JPEG, one fill byte", ImageFormat::jpeg, soi + "\xFF" + jpeg_segment(0xE1, block), kDate},
      {"JPEG, EXIF only after the scan", ImageFormat::jpeg,
       soi + app0 + scan + jpeg_segment(0xE1, block), std::nullopt},
      {"JPEG cut inside the segment", ImageFormat::jpeg,
       (soi + jpeg_segment(0xE1, block)).substr(0, 30), std::nullopt},
      {"PNG eXIf before the pixels, without the lead", ImageFormat::png,
       png_sig + ihdr + png_chunk("eXIf", dated()) + png_chunk("IDAT", "x"), kDate},
      {"PNG eXIf with the lead", ImageFormat::png, png_sig + ihdr + png_chunk("eXIf", block),
       kDate},
      {"PNG eXIf after the pixels", ImageFormat::png,
       png_sig + ihdr + png_chunk("IDAT", "x") + png_chunk("eXIf", dated()), std::nullopt},
      {"WebP EXIF after the image data", ImageFormat::webp,
       webp(0x08, riff_chunk("VP8L", "abc") + riff_chunk("EXIF", dated())), kDate},
      {"WebP whose header says no EXIF", ImageFormat::webp,
       webp(0x00, riff_chunk("VP8L", "abc") + riff_chunk("EXIF", dated())), std::nullopt},
      {"BMP carries none", ImageFormat::bmp, "BM" + block, std::nullopt},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name has no extension, so the format argument has to tell the reader which container to
    // expect.
    const std::string path = dir / "foto";
    testing::write_file(path, c.bytes);
    EXPECT_EQ(read_exif_datetime(mirelune::testing::disk(), path, c.format), c.date);
  }
  // A file that does not exist gives nullopt, just like a file without a date.
  EXPECT_EQ(read_exif_datetime(mirelune::testing::disk(), dir / "weg.jpg", ImageFormat::jpeg),
            std::nullopt);
}

TEST(ExifFile, FromTheExifItemOfAHeif) {
  using testing::heif;
  using testing::HeifLayout;
  const std::string tiff_block = dated();
  const std::string lead = std::string("Exif\0\0", 6);
  // The leading number is the distance from the end of its own four bytes to the TIFF header: 6
  // skips the Exif lead, 0 means the header follows at once, and 5000 points past the item.
  const std::string item = be32(6) + lead + tiff_block;  // as cameras write it
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> date;
  } cases[] = {
      {"in mdat after the meta box", heif(item), kDate},
      {"in mdat before the meta box", heif(item, {.mdat_first = true}), kDate},
      {"in idat", heif(item, {.method = 1}), kDate},
      {"iloc version 0", heif(item, {.iloc_version = 0}), kDate},
      {"iloc version 2", heif(item, {.iloc_version = 2}), kDate},
      {"the TIFF header right after the offset", heif(be32(0) + tiff_block), kDate},
      {"no item of type Exif", heif(item, {.exif_id = 7}), std::nullopt},
      {"bytes past the end of the file", heif(item, {.lengthen = 40}), std::nullopt},
      {"bytes past the end of idat", heif(item, {.method = 1, .lengthen = 40}), std::nullopt},
      {"an offset past the item", heif(be32(5000) + tiff_block), std::nullopt},
      {"item too short for its offset", heif(item, {.shorten = std::uint32_t(item.size() - 2)}),
       std::nullopt},
      {"the meta box cut off", heif(item).substr(0, 60), std::nullopt},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "foto.heic";
    testing::write_file(path, c.bytes);
    EXPECT_EQ(read_exif_datetime(mirelune::testing::disk(), path, ImageFormat::heif), c.date);
  }
}

}  // namespace
}  // namespace mirelune
