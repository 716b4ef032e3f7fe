/*
 * Checks the shared text helpers: trimming, lower case and UTF-8 repair. Each test runs a table of
 * inputs against exact expected bytes, written as hex escapes so that the encoding of the source
 * file plays no part.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string input, expected;
  };
  // Some literals are split after an escape because a following letter such as F or a would be
  // read as another hex digit.
  const Case cases[] = {
      {"  Feest  ", "Feest"},
      {"\t\n\r\v\f Natuur \x0B", "Natuur"},
      {"\xC2\xA0"
       "Familie\xE2\x80\x83",
       "Familie"},                             // NBSP, EM SPACE
      {"\xE3\x80\x80Oma\xE2\x80\xA8", "Oma"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"Zomer vakantie", "Zomer vakantie"},    // inner space stays
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // ZERO WIDTH SPACE is not White_Space
      {" caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \xFF ", "\xFF"},  // invalid bytes are not stripped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_unicode(c.input), c.expected);
  }
}

TEST(Text, FullUnicodeLowerCase) {
  struct Case {
    std::string input, expected;
  };
  // Lower case can change the length in bytes: İ grows from two to three, while the capital sharp
  // s shrinks from three to two. Sigma depends on its place, so the one that ends the word becomes
  // ς, not σ.
  const Case cases[] = {
      {"FEEST", "feest"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // Été
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},     // İ becomes i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s
      {"123 _-", "123 _-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower_unicode(c.input), c.expected);
  }
  // The ASCII version leaves bytes above 0x7F alone, so É keeps its capital.
  EXPECT_EQ(to_lower_ascii("JPG\xC3\x89"), "jpg\xC3\x89");
}

TEST(Text, Utf8CheckAndReplacement) {
  struct Case {
    std::string input;
    bool valid;
    std::string sanitized;
  };
  // The number of replacement characters follows how far a sequence was valid. E2 82 is a proper
  // beginning and yields one; in ED A0 80 the second byte may not follow the first, so all three
  // bytes yield their own. The text with a NUL needs its length given, or it would stop after the
  // a.
  const Case cases[] = {
      {"foto.jpg", true, "foto.jpg"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"caf\xE9.jpg", false, "caf\xEF\xBF\xBD.jpg"},                    // Latin-1 é
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated sequence
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  }
}

}  // namespace
}  // namespace mirelune
