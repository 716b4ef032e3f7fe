/*
 * Judges a request head in one pass over its headers, counting Host and Origin fields without
 * regard to case, and answers with the first rule broken or with nothing.
 */
#include "shell/request_rules.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "shell/origin.hpp"

namespace mirelune {

namespace {

BridgeHttpAnswer plain(int status, const char* text) {
  return {status, "text/plain; charset=utf-8", text};
}

}  // namespace

std::string BridgeHttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return {};
}

std::optional<BridgeHttpAnswer> refuse_head(const BridgeHttpRequest& head) {
  std::size_t hosts = 0, origins = 0;
  bool foreign = false;
  for (const auto& [key, value] : head.headers) {
    if (iequals_ascii(key, "Host")) ++hosts;
    if (iequals_ascii(key, "Origin")) {
      ++origins;
      // One foreign Origin marks the whole head, even when another one matches.
      foreign = foreign || !is_page_origin_header(value, head.local_port);
    }
  }
  // Tested first, so two Hosts plus a foreign Origin give 400, not 403; a head without Host
  // passes.
  if (hosts > 1) return plain(400, "Ongeldig verzoek");
  if (foreign || origins > 1) return plain(403, "Geweigerd");
  return std::nullopt;
}

}  // namespace mirelune
