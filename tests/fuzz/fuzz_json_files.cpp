// The loaders of the program's own files (settings, processed-names register, any JSON file the
// program reads back) on arbitrary file content, and the written form read back again.
#include <cstdint>

#include "common/json_file.hpp"
#include "fuzz_support.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = mirelune::fuzz::write_scratch("file.json", data, size);

  auto parsed = mirelune::read_json_file(*mirelune::system_file_system(), path);
  if (parsed) {
    // Whatever was read must survive the program's own written form unchanged.
    std::string text = mirelune::format_json(*parsed);
    auto again = mirelune::json::parse(text, nullptr, false);
    if (again.is_discarded()) __builtin_trap();
    if (mirelune::format_json(again) != text) __builtin_trap();
  }
  (void)mirelune::load_json_object(*mirelune::system_file_system(), path);
  (void)mirelune::_load_processed_names(*mirelune::system_file_system(), path);

  mirelune::Library library(*mirelune::system_file_system(), path);
  library.load();
  auto copy = library.copy();
  if (!copy.settings.is_object()) __builtin_trap();
  (void)library.selected_listed_folders();
  (void)library.document();
  return 0;
}
