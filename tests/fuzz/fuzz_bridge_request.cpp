// The bridge's request reading: any body a page (or anything else on loopback) sends.
#include <cstdint>

#include "fuzz_support.hpp"
#include "shell/bridge_dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = mirelune::parse_bridge_request(mirelune::fuzz::as_text(data, size));
  if (!request) {
    if (request.error().empty()) __builtin_trap();  // every refusal carries a message
    return 0;
  }
  if (!request->args.is_array()) __builtin_trap();
  // What comes back to the page is built from the same values.
  (void)mirelune::to_wire(request->args);
  (void)mirelune::to_wire(request->method);
  return 0;
}
