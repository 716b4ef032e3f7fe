#pragma once
// The page-callable names and their handlers. A handler declares its arguments as C++
// parameters; the table reads each positional JSON argument into its parameter's type, so no
// handler reads JSON arguments by hand and every wrong argument gets the same Dutch message.
//
// Parameter types:
//   std::string, bool, integers  required; null or a wrong type is an error
//   json                         required; any value, null included
//   JsonArray                    required; must be a JSON array (a view into the call's args)
//   JsonObject                   required; must be a JSON object (likewise a view)
//   std::optional<T>             may be missing; for text, booleans and integers null counts as
//                                missing too, for json and lists null is a value (a wrong one
//                                for a list)
// Arguments beyond the parameters are ignored. A handler returning void answers null. A handler
// that refuses throws Refusal or returns it in a std::expected; the table answers its sentence
// word for word.
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/refusal.hpp"

namespace mirelune {

// A wrong argument; the table answers it as "<method>: <message>".
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A positional argument that must be a JSON array. Refers into the call's arguments, so it is
// valid only while the handler runs; copy what outlives the call.
class JsonArray {
 public:
  explicit JsonArray(const json& items) : m_items(&items) {}
  const json& get() const { return *m_items; }
  json::const_iterator begin() const { return m_items->begin(); }
  json::const_iterator end() const { return m_items->end(); }

 private:
  const json* m_items;
};

// A positional argument that must be a JSON object; valid only while the handler runs.
class JsonObject {
 public:
  explicit JsonObject(const json& value) : m_value(&value) {}
  const json& get() const { return *m_value; }

 private:
  const json* m_value;
};

namespace method_args {

// "tekst", "een getal", ...: the JSON type as the messages name it.
const char* type_name_nl(const json& v);
[[noreturn]] void missing(std::size_t index);
[[noreturn]] void wrong_type(std::size_t index, const char* wanted, const json& got);

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const json* v, std::size_t i) {
    if (!v) missing(i);
    if (!v->is_string()) wrong_type(i, "tekst", *v);
    return v->get<std::string>();
  }
  static bool absent(const json* v) { return !v || v->is_null(); }
};

template <>
struct Reader<bool> {
  static bool read(const json* v, std::size_t i) {
    if (!v) missing(i);
    if (!v->is_boolean()) wrong_type(i, "een boolean", *v);
    return v->get<bool>();
  }
  static bool absent(const json* v) { return !v || v->is_null(); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Reader<T> {
  static T read(const json* v, std::size_t i) {
    if (!v) missing(i);
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
    } else if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      if (std::in_range<T>(n)) return static_cast<T>(n);
    }
    wrong_type(i, "een geheel getal", *v);
  }
  static bool absent(const json* v) { return !v || v->is_null(); }
};

template <>
struct Reader<json> {
  static json read(const json* v, std::size_t i) {
    if (!v) missing(i);
    return *v;
  }
  static bool absent(const json* v) { return !v; }
};

template <>
struct Reader<JsonArray> {
  static JsonArray read(const json* v, std::size_t i) {
    if (!v) missing(i);
    if (!v->is_array()) wrong_type(i, "een lijst", *v);
    return JsonArray(*v);
  }
  static bool absent(const json* v) { return !v; }
};

template <>
struct Reader<JsonObject> {
  static JsonObject read(const json* v, std::size_t i) {
    if (!v) missing(i);
    if (!v->is_object()) wrong_type(i, "een object", *v);
    return JsonObject(*v);
  }
  static bool absent(const json* v) { return !v; }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const json* v, std::size_t i) {
    if (Reader<T>::absent(v)) return std::nullopt;
    return Reader<T>::read(v, i);
  }
};

// The parameter list of a handler: a lambda (not mutable: calls run side by side) or any object
// with one const call operator.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};

// A handler's answer as JSON: a std::expected answers its value or throws its refusal.
template <class R>
json to_answer(R&& result) {
  if constexpr (requires { typename std::remove_cvref_t<R>::error_type; }) {
    static_assert(std::is_same_v<typename std::remove_cvref_t<R>::error_type, Refusal>,
                  "a handler's std::expected carries a Refusal");
    if (!result) throw std::forward<R>(result).error();
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
      return nullptr;
    else
      return json(*std::forward<R>(result));
  } else {
    return json(std::forward<R>(result));
  }
}

template <class Params, std::size_t... I>
Params read_all(const json& args, std::index_sequence<I...>) {
  [[maybe_unused]] auto at = [&args](std::size_t i) -> const json* {
    return i < args.size() ? &args[i] : nullptr;
  };
  // A braced list reads left to right, so the first wrong argument is the one reported.
  return Params{Reader<std::tuple_element_t<I, Params>>::read(at(I), I)...};
}

}  // namespace method_args

class MethodTable {
 public:
  // Registers `handler` under `name`, replacing an earlier one of that name.
  template <class F>
  void add(std::string name, F handler) {
    using Sig = method_args::Signature<F>;
    using Params = typename Sig::Params;
    m_methods[std::move(name)] = [h = std::move(handler)](const json& args) -> json {
      auto values = method_args::read_all<Params>(
          args, std::make_index_sequence<std::tuple_size_v<Params>>{});
      if constexpr (std::is_void_v<typename Sig::Result>) {
        std::apply(h, std::move(values));
        return nullptr;
      } else {
        return method_args::to_answer(std::apply(h, std::move(values)));
      }
    };
  }

  // Unknown names, arguments that are not a list (null counts as none), wrong arguments,
  // refusals (word for word) and escaped exceptions ("Interne fout in ...") become an
  // unexpected(message).
  std::expected<json, std::string> call(std::string_view method, const json& args) const;
  std::vector<std::string> names() const;

 private:
  using Handler = std::function<json(const json& args)>;
  std::map<std::string, Handler, std::less<>> m_methods;
};

}  // namespace mirelune
