/*
 * Provides MD5 digests, Base64 text, random bytes, memory wiping and constant-time comparison
 * through libcrypto. A digest keeps its context next to a success flag: the constructor sets the
 * flag, an update may clear it, and finish_hex reads it last, so a failure on the way surfaces
 * only there. The other functions keep nothing between calls.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.hpp"

namespace mirelune {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Md5::Md5() : m_state(std::make_unique<State>()) {
  m_state->ctx = EVP_MD_CTX_new();
  m_state->ok = m_state->ctx && EVP_DigestInit_ex(m_state->ctx, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() {
  EVP_MD_CTX_free(m_state->ctx);
}

void Md5::update(std::string_view bytes) {
  if (m_state->ok && !bytes.empty())
    m_state->ok = EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size()) == 1;
}

std::expected<std::string, CryptoError> Md5::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!m_state->ok || EVP_DigestFinal_ex(m_state->ctx, digest, &size) != 1)
    return std::unexpected(CryptoError::md5_unavailable);
  // A finished context takes no more data. With the flag cleared, a later update does nothing and
  // a second finish_hex returns md5_unavailable.
  m_state->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // In pieces, since the encoder counts in int; a multiple of 3 keeps the pieces seamless.
  constexpr std::size_t piece = std::size_t{3} << 20;
  std::size_t written = 0;
  std::string chunk;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out, hence one
    // byte more than the text: 4 input bytes need 4 * ((4 + 2) / 3) + 1 = 9. Only the first len
    // characters go into the result.
    chunk.assign(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                    static_cast<int>(n));
    out.replace(written, static_cast<std::size_t>(len), chunk.data(),
                static_cast<std::size_t>(len));
    written += static_cast<std::size_t>(len);
  }
  return out;
}

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (RAND_bytes(p, n) != 1) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void secure_zero(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both buffers, so the sizes must agree before it runs.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace mirelune
