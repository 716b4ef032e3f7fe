// The slug rule and the file-name building on any creative name the service may return.
#include <cstdint>
#include <string>

#include "common/paths.hpp"
#include "filing/naming.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string slug = mirelune::name_slugify(std::string(mirelune::fuzz::as_text(data, size)));
  if (slug.empty()) __builtin_trap();
  for (unsigned char c : slug) {
    // A slug is plain ASCII that can never steer a path.
    if (c >= 0x80 || c < 0x20 || c == '/' || c == '\\' || c == ':') __builtin_trap();
  }
  if (slug == "." || slug == "..") __builtin_trap();
  if (mirelune::name_slugify(slug) != slug) __builtin_trap();  // idempotent
  // Every disk takes it, as the stem of a file name too.
  if (mirelune::portable_name_fault(slug) != mirelune::NameFault::none) __builtin_trap();
  if (mirelune::is_reserved_device_name(slug + ".jpg")) __builtin_trap();
  return 0;
}
