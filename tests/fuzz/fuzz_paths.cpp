// The path rules of both systems on arbitrary text.
#include <cstdint>
#include <string>

#include "common/paths.hpp"
#include "fuzz_support.hpp"

namespace {

void check(std::string_view path, std::string_view name, mirelune::PathRules rules) {
  std::string normal = mirelune::normalize_path(path, rules);
  if (normal.empty()) __builtin_trap();
  if (mirelune::normalize_path(normal, rules) != normal) __builtin_trap();  // idempotent
  std::string parent = mirelune::parent_folder(path, rules);
  if (!parent.empty() && mirelune::normalize_path(parent, rules) != parent) __builtin_trap();
  // Climbing parents always ends, at a root or at the empty parent of a bare name.
  for (int steps = 0; !parent.empty(); ++steps) {
    std::string up = mirelune::parent_folder(parent, rules);
    if (up == parent) break;
    if (steps > 100000) __builtin_trap();
    parent = up;
  }
  (void)mirelune::join_path(path, name, rules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [head, tail] = mirelune::fuzz::split_at_nul(mirelune::fuzz::as_text(data, size));
  std::string_view path = head.empty() ? tail : head;
  check(path, tail, mirelune::PathRules::posix);
  check(path, tail, mirelune::PathRules::windows);
  return 0;
}
