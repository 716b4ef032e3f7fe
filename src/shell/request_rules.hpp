#pragma once
// What every page server refuses in a request head before any route sees it, on every
// platform: the checks after it read one Host, and only the page itself may call.
#include <optional>

#include "shell/page_server.hpp"

namespace mirelune {

// 400 for a head with more than one Host (the checks that read it could read another one than
// the parser routed by); 403 for an Origin other than the page's own, "http://127.0.0.1:{port}"
// (a request without one is left to the routes: only a browser sends it, and the bridge asks
// for its token anyway).
std::optional<BridgeHttpAnswer> refuse_head(const BridgeHttpRequest& head);

}  // namespace mirelune
