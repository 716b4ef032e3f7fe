// BCrypt for MD5 and randomness, CryptoAPI's encoder for Base64.
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>

#include "platform/crypto.hpp"

namespace mirelune {

namespace {

// Opened once; an algorithm handle may be shared by every thread.
BCRYPT_ALG_HANDLE md5_algorithm() {
  // The static is initialised once even when several threads arrive together. If opening fails,
  // the null handle is kept for the whole run and finish_hex reports md5_unavailable for each
  // digest.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return handle;
}

}  // namespace

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Md5::Md5() : m_state(std::make_unique<State>()) {
  // With no buffer given for the hash object, BCrypt allocates that memory itself, and
  // BCryptDestroyHash releases it.
  if (BCRYPT_ALG_HANDLE alg = md5_algorithm())
    m_state->ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &m_state->hash, nullptr, 0, nullptr, 0, 0));
}

Md5::~Md5() {
  if (m_state->hash) BCryptDestroyHash(m_state->hash);
}

void Md5::update(std::string_view bytes) {
  while (m_state->ok && !bytes.empty()) {
    // BCryptHashData counts in a 32-bit ULONG, so longer input goes in steps of at most 1 GiB.
    // Splitting the input does not change the digest.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    m_state->ok = BCRYPT_SUCCESS(BCryptHashData(
        m_state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0));
    bytes.remove_prefix(n);
  }
}

std::expected<std::string, CryptoError> Md5::finish_hex() {
  UCHAR digest[16];
  // BCryptFinishHash wants a buffer of exactly the digest's length, which is 16 bytes for MD5.
  if (!m_state->ok || !BCRYPT_SUCCESS(BCryptFinishHash(m_state->hash, digest, sizeof digest, 0)))
    return std::unexpected(CryptoError::md5_unavailable);
  m_state->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (UCHAR b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // In pieces, since the encoder counts in DWORD; a multiple of 3 keeps the pieces seamless.
  constexpr std::size_t piece = 3 * (1u << 20);
  std::string chunk;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const DWORD n = static_cast<DWORD>(std::min(piece, bytes.size() - at));
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data() + at);
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    // A null buffer makes this call report only the size needed. A failure of either call discards
    // the pieces encoded so far and returns an empty string, not a partial text.
    if (!CryptBinaryToStringA(data, n, flags, nullptr, &size)) return {};
    chunk.assign(size, '\0');
    if (!CryptBinaryToStringA(data, n, flags, chunk.data(), &size)) return {};
    // The size counts the terminating NUL on the first call only.
    chunk.resize(size);
    // Anything left behind the last Base64 character would end up in the middle of the text once
    // the next piece is appended.
    while (!chunk.empty() && (chunk.back() == '\0' || chunk.back() == '\r' || chunk.back() == '\n'))
      chunk.pop_back();
    out += chunk;
  }
  return out;
}

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<UCHAR*>(out);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    // The null algorithm handle is allowed only together with this flag.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    p += n;
    size -= n;
  }
  return true;
}

void secure_zero(void* data, std::size_t size) {
  SecureZeroMemory(data, size);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, so one that was found stays: 'a' ^ 'b' is 3, and later equal
  // bytes leave it at 3. The volatile keeps the compiler from leaving the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace mirelune
