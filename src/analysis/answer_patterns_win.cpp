// The answer patterns on the standard library's regular expressions (Windows, which has no
// ICU); answer_patterns_icu.cpp holds the Linux twin. The text goes in as UTF-16: every
// character a pattern names is in the Basic Multilingual Plane, and a surrogate pair is never
// split, as nothing the patterns stop at can stand between its halves.
#include <regex>

#include "analysis/answer_patterns.hpp"
#include "common/text.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

// Ill-formed bytes become one U+FFFD each, as ICU reads them.
std::wstring utf16(const std::string& text) {
  return to_wide(sanitize_utf8(text));
}

// ECMAScript's own classes differ from the rules: "\s" follows the locale's ctype, "." also
// stops at a carriage return and U+2028, and "$" only at the very end. So the White_Space list
// is spelled out, "." is "[^\n]", and "$" looks ahead for an optional last line feed.
#define WS L"[\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]"
#define END L"(?=\n?$)"
const wchar_t* const kCategoryPattern = L"Categorie:" WS L"*([^|\n]+)";
const wchar_t* const kNamePattern = L"Naam:" WS L"*([^\n]+?)(?:" WS L"*\\||" WS L"*" END L")";
const wchar_t* const kPairPattern = L"([^:]+):" WS L"*([^\n]+)" END;
#undef WS
#undef END

// Compiled once, then only read, which the standard allows from any number of threads.
const std::wregex& category_pattern() {
  static const std::wregex p(kCategoryPattern);
  return p;
}
const std::wregex& name_pattern() {
  static const std::wregex p(kNamePattern);
  return p;
}
const std::wregex& pair_pattern() {
  static const std::wregex p(kPairPattern);
  return p;
}

// The leftmost match; anchored=true at the start only ("^").
std::optional<std::wsmatch> search(const std::wregex& pattern, const std::wstring& text,
                                   bool anchored) {
  std::wsmatch m;
  const auto flags =
      anchored ? std::regex_constants::match_continuous : std::regex_constants::match_default;
  if (!std::regex_search(text, m, pattern, flags)) return std::nullopt;
  return m;
}

}  // namespace

std::optional<std::string> search_category_label(const std::string& output) {
  const std::wstring text = utf16(output);
  auto m = search(category_pattern(), text, false);
  if (!m) return std::nullopt;
  return from_wide((*m)[1].str());
}

std::optional<std::string> search_name_label(const std::string& output) {
  const std::wstring text = utf16(output);
  auto m = search(name_pattern(), text, false);
  if (!m) return std::nullopt;
  return from_wide((*m)[1].str());
}

std::optional<LabelPair> match_label_pair(const std::string& text) {
  const std::wstring wide = utf16(text);
  auto m = search(pair_pattern(), wide, true);
  if (!m) return std::nullopt;
  return LabelPair{from_wide((*m)[1].str()), from_wide((*m)[2].str())};
}

}  // namespace mirelune
