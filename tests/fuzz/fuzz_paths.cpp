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

// A name that passes the name rules is one step of a Windows path that Windows reads as written,
// and its key is stable.
void check_name(std::string_view name) {
  using mirelune::NameFault;
  if (mirelune::portable_name_fault(name) == NameFault::none) {
    const std::string in_folder =
        mirelune::join_path("C:\\Foto's", name, mirelune::PathRules::windows);
    if (mirelune::windows_path_fault(in_folder) != NameFault::none) __builtin_trap();
    if (mirelune::normalize_path(in_folder, mirelune::PathRules::windows) != in_folder)
      __builtin_trap();
  }
  const std::string key = mirelune::name_key(name);
  if (mirelune::name_key(key) != key) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [head, tail] = mirelune::fuzz::split_at_nul(mirelune::fuzz::as_text(data, size));
  std::string_view path = head.empty() ? tail : head;
  check(path, tail, mirelune::PathRules::posix);
  check(path, tail, mirelune::PathRules::windows);
  check_name(tail);
  (void)mirelune::windows_path_fault(path);
  return 0;
}
