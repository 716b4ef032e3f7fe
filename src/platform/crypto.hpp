#pragma once
// MD5, Base64 and random bytes behind one seam: OpenSSL's libcrypto on Linux, BCrypt and
// CryptoAPI on Windows.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mirelune {

// Why a digest could not be made; the words for it are the caller's.
enum class CryptoError {
  md5_unavailable,  // the system offers no MD5
};

// An MD5 digest fed in pieces. Not thread-safe; one per digest.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of the digest; fails when the system offers no MD5. Once per object.
  std::expected<std::string, CryptoError> finish_hex();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Standard alphabet with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Fills `out` from the system's cryptographic random source; false when it does not answer.
bool random_bytes(void* out, std::size_t size);

// Zeroes memory, even where the compiler sees no later read.
void secure_zero(void* data, std::size_t size);

// Equal texts, compared in a time that depends on the length alone.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace mirelune
