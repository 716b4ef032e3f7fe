/*
 * Compares, lower-cases, checks and repairs text without locale or system tables. The ASCII
 * functions work byte by byte and leave bytes from 0x80 up as they are; the UTF-8 ones walk code
 * points with U8_NEXT, which moves the index past what it read and gives a negative value for
 * ill-formed input.
 */
#include "common/text.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace mirelune {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Both sides are folded to upper case by hand, so the process locale has no say: "JPG" equals
    // "jpg", but "É" and "é" differ.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < len) {
    if (s[i] < 0x80) {  // fast path for ASCII
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  // Valid text, the empty one included, is copied unchanged.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<int64_t>(bytes.size());
  std::string out;
  // Only a first guess: one bad byte becomes three, so the string may still grow.
  out.reserve(bytes.size() + 8);
  int64_t i = 0;
  while (i < len) {
    int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";  // U+FFFD, one per maximal ill-formed subpart
    else
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool has_control_character(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto len = static_cast<int64_t>(utf8.size());
  int64_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT has already moved past the bad bytes, so the walk goes on and later characters are
    // still checked.
    if (c < 0) continue;  // ill-formed: is_valid_utf8's concern
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x2028 || c == 0x2029) return true;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  }
  return false;
}

}  // namespace mirelune
