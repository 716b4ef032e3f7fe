#pragma once
// A HEIF file as far as its EXIF goes, made by hand: ftyp, a meta box naming an item of type
// 'Exif' (iinf) and where its bytes are (iloc), and those bytes in mdat or in the meta box's
// idat. No image data: enough for the EXIF reader, and for a decoder to refuse.
#include <cstdint>
#include <string>

namespace mirelune::testing {

inline std::string heif_be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string heif_be16(std::uint32_t v) {
  return {char(v >> 8), char(v)};
}
inline std::string heif_box(const std::string& type, const std::string& body) {
  return heif_be32(std::uint32_t(body.size() + 8)) + type + body;
}
inline std::string heif_full_box(const std::string& type, int version, const std::string& body) {
  return heif_box(type, std::string{char(version), 0, 0, 0} + body);
}

struct HeifLayout {
  int iloc_version = 1;
  int method = 0;              // 0: in the file, 1: in idat
  std::uint32_t exif_id = 2;   // the item iloc is asked about
  bool mdat_first = false;     // the bytes before the meta box
  std::uint32_t shorten = 0;   // iloc's length less than the bytes
  std::uint32_t lengthen = 0;  // iloc's length more than the bytes
};

inline std::string heif(const std::string& payload, const HeifLayout& l = {}) {
  const auto be16 = heif_be16;
  const auto be32 = heif_be32;
  const std::string ftyp = heif_box("ftyp", "heic" + be32(0) + "mif1heic");
  const std::string infe_image = heif_full_box("infe", 2, be16(1) + be16(0) + "hvc1" + '\0');
  const std::string infe_exif = heif_full_box("infe", 2, be16(2) + be16(0) + "Exif" + '\0');
  const std::string iinf = heif_full_box("iinf", 0, be16(2) + infe_image + infe_exif);
  const std::string idat = l.method == 1 ? heif_box("idat", "pad" + payload) : "";
  const std::string mdat_head = be32(std::uint32_t(payload.size() + 8)) + "mdat";
  auto iloc_for = [&](std::uint64_t offset) {
    const bool wide = l.iloc_version == 2;
    auto id = [&](std::uint32_t v) { return wide ? be32(v) : be16(v); };
    // 4-byte offsets and lengths, no base offset, no index.
    std::string body = std::string{0x44, 0x00} + id(2);
    auto method = [&](int m) { return l.iloc_version > 0 ? be16(std::uint32_t(m)) : ""; };
    body += id(1) + method(0) + be16(0) + be16(1) + be32(999999) + be32(10);
    body += id(l.exif_id) + method(l.method) + be16(0) + be16(1) + be32(std::uint32_t(offset)) +
            be32(std::uint32_t(payload.size() - l.shorten + l.lengthen));
    return heif_full_box("iloc", l.iloc_version, body);
  };
  // The offset depends on the meta box's size, which does not depend on the offset.
  const std::size_t meta_size = heif_full_box("meta", 0, iinf + iloc_for(0) + idat).size();
  std::uint64_t offset = l.method == 1 ? 3 : ftyp.size() + meta_size + mdat_head.size();
  if (l.method == 0 && l.mdat_first) offset = ftyp.size() + mdat_head.size();
  const std::string meta = heif_full_box("meta", 0, iinf + iloc_for(offset) + idat);
  const std::string mdat = l.method == 1 ? "" : mdat_head + payload;
  return l.mdat_first ? ftyp + mdat + meta : ftyp + meta + mdat;
}

}  // namespace mirelune::testing
