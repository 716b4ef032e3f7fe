// What the two HTTP back-ends share: header lines and percent-encoding. Their failure texts are
// the table's (call_failure.hpp).
#include "auth/http_client.hpp"

#include <cctype>

#include "common/text.hpp"

namespace mirelune {

namespace {

// Returns a view into the same text, so that text must outlive it. The casts are needed because
// isspace is undefined for negative char values.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{to_lower_ascii(trim_ascii(line.substr(0, colon))),
                   std::string(trim_ascii(line.substr(colon + 1)))};
}

std::string ClientResponse::header(std::string_view name) const {
  // Names are compared exactly, so asking for "Retry-After" finds nothing where "retry-after"
  // would.
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

std::string HttpClient::escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The bound keeps a locale from passing bytes above ASCII as letters.
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first: byte 0xC3 gives 12 and 3, written "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mirelune
