/*
 * Checks hashing, encoding, random bytes, comparison and wiping, with fixed expected values where
 * there are any. MD5 input passes through one helper that cuts it into pieces, because the digest
 * must not depend on the cuts. Base64 is tried with each padding length and across the encoder's
 * piece boundary.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

// piece must be above zero, or the loop never advances. Empty text makes no update call at all,
// and a failed finish yields a word that no digest equals.
std::string md5_of_pieces(std::string_view text, std::size_t piece) {
  Md5 md5;
  for (std::size_t at = 0; at < text.size(); at += piece) md5.update(text.substr(at, piece));
  return md5.finish_hex().value_or("(failed)");
}

TEST(Crypto, Md5KnownDigestsWholeAndInPieces) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(md5_of_pieces(c.input, 1000), c.digest);
    // Pieces of three do not line up with MD5's 64-byte blocks, so the 80-character input has a
    // piece that straddles a block boundary.
    EXPECT_EQ(md5_of_pieces(c.input, 3), c.digest);
  }
  // Binary content, NUL bytes included.
  EXPECT_EQ(md5_of_pieces(std::string("\0\xff\0", 3), 1), "b2b237a1bbd9c57b93b952c24e7936a8");
}

TEST(Crypto, Base64StandardAlphabetWithPadding) {
  struct Case {
    std::string input, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_encode(c.input), c.encoded);
  }
  // Longer than one piece of the encoder and long enough for line breaks, of which there are
  // none.
  const std::string big(3 * (1u << 20) + 1, 'a');
  const std::string encoded = base64_encode(big);
  ASSERT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
  // The searched set is Y, W, F and h, the letters of an encoded "aaa". The one byte left over
  // encodes as YQ==, so the first other character must be its Q, three from the end; a line break
  // would be found earlier.
  EXPECT_EQ(encoded.find_first_not_of("YWFh", 0, 4), encoded.size() - 3);
  EXPECT_EQ(encoded.substr(encoded.size() - 4), "YQ==");
}

TEST(Crypto, RandomBytesAndConstantTimeCompare) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));

  EXPECT_TRUE(equal_constant_time("sleutel", "sleutel"));
  EXPECT_FALSE(equal_constant_time("sleutel", "sleutem"));
  EXPECT_FALSE(equal_constant_time("sleutel", "sleute"));
  EXPECT_FALSE(equal_constant_time(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  secure_zero(a.data(), a.size());
  EXPECT_EQ(a, std::string(32, '\0'));
}

}  // namespace
}  // namespace mirelune
