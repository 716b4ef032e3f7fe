// What the two HTTP back-ends share: the failure texts, header lines and percent-encoding.
#include "auth/http_client.hpp"

#include <cctype>

#include "common/text.hpp"

namespace mirelune {

namespace {

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The libraries' own texts are English; the user reads these in the activity log.
std::string transport_failure_text(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::no_connection:
      return "geen verbinding met de server";
    case TransportFailure::unknown_host:
      return "het adres van de server is onbekend";
    case TransportFailure::unknown_proxy:
      return "het adres van de proxy is onbekend";
    case TransportFailure::timed_out:
      return "de server antwoordde niet op tijd";
    case TransportFailure::dropped:
      return "de verbinding met de server werd verbroken";
    case TransportFailure::tls:
      return "de beveiligde verbinding met de server is mislukt";
  }
  return other_transport_failure_text("");
}

// The rare failures keep the library's words, for whoever has to look into it.
std::string other_transport_failure_text(std::string_view detail) {
  return "netwerkfout (" + std::string(detail) + ")";
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{to_lower_ascii(trim_ascii(line.substr(0, colon))),
                   std::string(trim_ascii(line.substr(colon + 1)))};
}

std::string ClientResponse::header(std::string_view name) const {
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
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mirelune
