// The Unicode rules on ICU (Linux); text_win.cpp holds the Windows twin.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "common/text.hpp"

namespace mirelune {

namespace {

// Byte offset just past the code point that ends before `end`, walking backwards.
int32_t prev_start(const char* s, int32_t start, int32_t end, UChar32& c) {
  int32_t i = end;
  U8_PREV(reinterpret_cast<const uint8_t*>(s), start, i, c);
  return i;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  const char* s = text.data();
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s), next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    UChar32 c;
    int32_t prev = prev_start(s, begin, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace mirelune
