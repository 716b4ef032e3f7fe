// The reading of the classification service's answer text, with a category list taken from the
// input: the text before the first NUL, one category a line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/classifier.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [head, output] = mirelune::fuzz::split_at_nul(mirelune::fuzz::as_text(data, size));
  std::vector<std::string> categories;
  std::size_t start = 0;
  while (start <= head.size() && !head.empty()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    if (end > start) categories.emplace_back(head.substr(start, end - start));
    start = end + 1;
  }
  if (categories.empty()) categories = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};

  auto reading = mirelune::read_answer(std::string(output), categories);
  auto category = mirelune::resolve_category(reading.category_answer, categories);
  // The resolved category is always one of the user's own.
  if (std::find(categories.begin(), categories.end(), category) == categories.end())
    __builtin_trap();
  return 0;
}
