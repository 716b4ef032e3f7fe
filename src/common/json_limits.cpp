/*
 * Parses JSON text in two passes, so that nesting is bounded before a tree exists: a SAX pass
 * through DepthCheck counts the levels, and only text that passes it is parsed again into a value.
 * The size test comes ahead of both. json_depth counts the same levels in a value already built,
 * with a list of its own instead of recursion.
 */
#include "common/json_limits.hpp"

#include <utility>
#include <vector>

namespace mirelune {
namespace {

// A first pass that only counts levels and stops at the first one too many.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : m_max(max_depth) {}
  bool too_deep() const { return m_too_deep; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    // Counts first, then compares: with a limit of 64 the 64th open level passes, and the 65th
    // returns false, which ends the SAX pass.
    if (++m_depth <= m_max) return true;
    m_too_deep = true;
    return false;
  }
  bool leave() {
    --m_depth;
    return true;
  }
  std::size_t m_max;
  std::size_t m_depth = 0;
  bool m_too_deep = false;
};

}  // namespace

std::expected<json, JsonRefusal> parse_json_limited(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) return std::unexpected(JsonRefusal::too_large);
  DepthCheck check(limits.max_depth);
  // Without exceptions: a parse error reaches parse_error, which stops the pass.
  const bool ok =
      json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, true, false);
  // Asked before ok, because a stop on depth also makes sax_parse return false and would be
  // reported as invalid.
  if (check.too_deep()) return std::unexpected(JsonRefusal::too_deep);
  if (!ok) return std::unexpected(JsonRefusal::invalid);
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::unexpected(JsonRefusal::invalid);
  return value;
}

std::size_t json_depth(const json& value) {
  std::size_t deepest = 0;
  // Each value goes with the number of containers around it: for [[1]] the outer array has 0, the
  // inner 1 and the scalar is skipped, so the answer is 2.
  std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    // A copy, since pop_back would leave a reference dangling.
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace mirelune
