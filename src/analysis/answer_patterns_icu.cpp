// The answer patterns on ICU's regular expressions (Linux); answer_patterns_win.cpp holds the
// Windows twin.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <exception>
#include <memory>

#include "analysis/answer_patterns.hpp"

namespace mirelune {

namespace {

icu::UnicodeString to_unicode(const std::string& text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// White space is the Unicode White_Space property, spelled out rather than left to \s, which
// ICU has documented more narrowly ([\t\n\f\r\p{Z}]) than it matches. With UNIX_LINES only the
// line feed ends a line for "." and "$" (a carriage return or U+2028 is an ordinary character).
#define WS "\\p{White_Space}"
const char16_t* const kCategoryPattern = u"Categorie:" WS "*([^|\\n]+)";
const char16_t* const kNamePattern = u"Naam:" WS "*(.+?)(?:" WS "*\\||" WS "*$)";
const char16_t* const kPairPattern = u"^([^:]+):" WS "*(.+)$";
#undef WS

const icu::RegexPattern& compiled(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  auto* p =
      icu::RegexPattern::compile(icu::UnicodeString(pattern), UREGEX_UNIX_LINES, parse, status);
  if (U_FAILURE(status) || !p) std::terminate();  // a fault in the literal above
  return *p;
}

// Patterns are immutable once compiled and shared by all threads; each search has its own
// matcher.
const icu::RegexPattern& category_pattern() {
  static const icu::RegexPattern& p = compiled(kCategoryPattern);
  return p;
}
const icu::RegexPattern& name_pattern() {
  static const icu::RegexPattern& p = compiled(kNamePattern);
  return p;
}
const icu::RegexPattern& pair_pattern() {
  static const icu::RegexPattern& p = compiled(kPairPattern);
  return p;
}

// Groups 1 (and 2) of the leftmost match; anchored=true matches at the start only.
bool search(const icu::RegexPattern& pattern, const std::string& text, bool anchored,
            std::string* g1, std::string* g2 = nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = to_unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = anchored ? m->lookingAt(status) : m->find(status);
  if (U_FAILURE(status) || !found) return false;
  *g1 = to_utf8(m->group(1, status));
  if (g2) *g2 = to_utf8(m->group(2, status));
  return U_SUCCESS(status);
}

}  // namespace

std::optional<std::string> search_category_label(const std::string& output) {
  std::string group;
  if (!search(category_pattern(), output, false, &group)) return std::nullopt;
  return group;
}

std::optional<std::string> search_name_label(const std::string& output) {
  std::string group;
  if (!search(name_pattern(), output, false, &group)) return std::nullopt;
  return group;
}

std::optional<LabelPair> match_label_pair(const std::string& text) {
  LabelPair pair;
  if (!search(pair_pattern(), text, true, &pair.label, &pair.value)) return std::nullopt;
  return pair;
}

}  // namespace mirelune
