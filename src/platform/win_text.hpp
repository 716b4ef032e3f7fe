#pragma once
// UTF-8 (the program's texts and paths) to UTF-16 (the wide Win32 calls) and back. Windows only.
#include <windows.h>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelune {

// Ill-formed input becomes U+FFFD rather than failing.
inline std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// A name from the system as it is: an unpaired surrogate, which UTF-8 cannot hold, becomes the
// three bytes UTF-8's pattern would give it. The result is then not valid UTF-8, so whoever reads
// it knows it cannot be used as text, and no other file's name stands in for it.
inline std::string from_wide_exact(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  const auto* s = reinterpret_cast<const UChar*>(wide.data());
  const auto len = static_cast<int32_t>(wide.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s, i, len, c);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace mirelune
