#pragma once
// The page's own address. The bridge answers only a page loaded from exactly this origin.
#include <string>
#include <string_view>

namespace mirelune {

// "http://127.0.0.1:{port}/"
std::string page_origin(int port);
// "http://127.0.0.1:{port}/index.html": the address the window opens.
std::string page_address(int port);
// True when uri lies at exactly http://127.0.0.1:{port}/ (scheme, host and port compared whole,
// never as a prefix of a longer host or port, no user part).
bool is_page_origin(std::string_view uri, int port);
// True when an Origin header names the page itself: exactly "http://127.0.0.1:{port}".
bool is_page_origin_header(std::string_view value, int port);

}  // namespace mirelune
