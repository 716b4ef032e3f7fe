// The Unicode rules on Windows' own tables (no ICU there); text_icu.cpp holds the Linux twin.
#include <windows.h>

#include <unicode/utf8.h>

#include <cstdint>

#include "common/text.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

// The White_Space property: a fixed list that Unicode keeps stable.
bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

WORD char_type(wchar_t c) {
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &c, 1, &type)) return 0;
  return type;
}

bool is_cased(wchar_t c) {
  return (char_type(c) & (C1_UPPER | C1_LOWER)) != 0;
}

// Marks and the few in-word punctuation characters that do not break a word for casing.
bool is_case_ignorable(wchar_t c) {
  if (c == L'\'' || c == 0x00B7 || c == 0x2019 || c == L'.' || c == L':') return true;
  WORD type = 0;
  return GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & C3_NONSPACING);
}

// Capital sigma at the end of a word: preceded by a cased letter, not followed by one.
bool is_final_sigma(const std::wstring& s, std::size_t i) {
  std::size_t before = i;
  while (before > 0 && is_case_ignorable(s[before - 1])) --before;
  if (before == 0 || !is_cased(s[before - 1])) return false;
  std::size_t after = i + 1;
  while (after < s.size() && is_case_ignorable(s[after])) ++after;
  return after >= s.size() || !is_cased(s[after]);
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  // One walk forward (ICU's backward walk is not header-only): from the first character that
  // is not white space to the end of the last one; an ill-formed byte counts as not white space.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = -1, end = 0;
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && is_white_space(c)) continue;
    if (begin < 0) begin = start;
    end = i;
  }
  if (begin < 0) return {};
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_lower_unicode(std::string_view text) {
  const std::wstring in = to_wide(sanitize_utf8(text));
  // The system's mapping is one to one; the two context rules of full lower-casing that
  // change a text's shape come first.
  std::wstring prepared;
  prepared.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == 0x0130) {
      prepared += L"i\x0307";
    } else if (in[i] == 0x1E9E) {
      prepared += wchar_t(0x00DF);  // capital sharp s, missing from older system tables
    } else if (in[i] == 0x03A3) {
      prepared += is_final_sigma(in, i) ? wchar_t(0x03C2) : wchar_t(0x03C3);
    } else {
      prepared += in[i];
    }
  }
  if (prepared.empty()) return {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, prepared.c_str(),
                              static_cast<int>(prepared.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return from_wide(prepared);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, prepared.c_str(),
                static_cast<int>(prepared.size()), out.data(), n, nullptr, nullptr, 0);
  return from_wide(out);
}

}  // namespace mirelune
