/*
 * Builds the loopback address for a port and compares addresses with it as plain text, so another
 * spelling of the same host, such as localhost, does not match.
 */
#include "shell/origin.hpp"

#include <fmt/core.h>

namespace mirelune {

std::string page_origin(int port) {
  return fmt::format("http://127.0.0.1:{}/", port);
}

std::string page_address(int port) {
  return page_origin(port) + "index.html";
}

bool is_page_origin(std::string_view uri, int port) {
  if (port <= 0 || port > 65535) return false;
  // The origin ends with its "/", so "…:8080/" never matches "…:80801/" or "127.0.0.1.evil".
  return uri.starts_with(page_origin(port));
}

bool is_page_origin_header(std::string_view value, int port) {
  if (port <= 0 || port > 65535) return false;
  // An Origin header has no trailing slash, so page_origin() does not fit here.
  return value == fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace mirelune
