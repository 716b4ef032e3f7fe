/*
 * Finds a handler by name, runs it and turns what it throws into an error text for the page. The
 * handlers read their arguments through the templates in the header, which report a bad one by
 * throwing via the helpers here; call catches that and puts the method name in front.
 */
#include "shell/method_table.hpp"

#include <fmt/core.h>

namespace mirelune {

namespace method_args {

const char* type_name_nl(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "een boolean";
    case json::value_t::string:
      return "tekst";
    case json::value_t::array:
      return "een lijst";
    case json::value_t::object:
      return "een object";
    // Signed, unsigned and floating numbers are separate JSON kinds and share this answer.
    default:
      return "een getal";
  }
}

void missing(std::size_t index) {
  // The index counts from 0 and the message from 1: index 0 reads "Argument 1 ontbreekt".
  throw ArgError(fmt::format("Argument {} ontbreekt", index + 1));
}

void wrong_type(std::size_t index, const char* wanted, const json& got) {
  throw ArgError(
      fmt::format("Argument {} moet {} zijn, niet {}", index + 1, wanted, type_name_nl(got)));
}

}  // namespace method_args

std::expected<json, std::string> MethodTable::call(std::string_view method,
                                                   const json& args) const {
  auto it = m_methods.find(method);
  if (it == m_methods.end()) return std::unexpected(fmt::format("Onbekende methode: {}", method));
  if (!args.is_null() && !args.is_array())
    return std::unexpected(fmt::format("Argumenten van {} moeten een lijst zijn", method));
  static const json no_args = json::array();
  try {
    return it->second(args.is_null() ? no_args : args);
  } catch (const ArgError& e) {
    // ArgError is itself a std::exception, so its handler must stay ahead of the general one, or a
    // wrong argument would be reported as an internal error.
    return std::unexpected(fmt::format("{}: {}", method, e.what()));
  } catch (const Refusal& e) {
    return std::unexpected(e.message);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Interne fout in {}: {}", method, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("Interne fout in {}", method));
  }
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> names;
  names.reserve(m_methods.size());
  for (const auto& [name, handler] : m_methods) names.push_back(name);
  return names;
}

}  // namespace mirelune
