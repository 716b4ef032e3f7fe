/*
 * Checks how a table of named methods turns a JSON argument list into typed C++ parameters and the
 * result back into JSON or an error text. One helper fills a table with small handlers, each
 * chosen for its parameter types or for its way of failing. A single list of cases then sends
 * calls through it and compares the answer or the exact Dutch message. Calls with null instead of
 * an argument list, and the number of names, are checked after that.
 */
#include "shell/method_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>

namespace mirelune {
namespace {

// The parameter types of each handler decide what a call may pass, so the lambdas here are the
// signatures under test and their bodies only show what arrived.
MethodTable table() {
  MethodTable t;
  // An optional text may be left out or given as null; both reach the handler as no value, so d
  // falls back to "standaard".
  t.add("text", [](const std::string& s, std::optional<std::string> d) {
    return json::array({s, d.value_or("standaard")});
  });
  t.add("flag", [](bool b, std::optional<bool> d) { return json::array({b, d.value_or(true)}); });
  t.add("count", [](int n) { return n; });
  // The narrow type sets the range: 255 is accepted, while 256 and -1 are refused instead of
  // wrapping around.
  t.add("big", [](std::uint8_t n) { return n; });
  // A json parameter takes null as a real value, even when it is optional. The arguments [1, null]
  // give [1, null], and "weg" appears only when the second argument is left out.
  t.add("any", [](const json& v, const std::optional<json>& w) {
    return json::array({v, w.value_or("weg")});
  });
  // The 99 stands for a list that was left out, a size no case uses. Unlike an optional text, an
  // optional list does not accept null: that is reported as a wrong type.
  t.add("list", [](JsonArray items, std::optional<JsonArray> more) {
    return json::array({items.get().size(), more ? more->get().size() : 99u});
  });
  t.add("object", [](JsonObject o) { return o.get().size(); });
  // A handler that returns nothing answers null.
  t.add("nothing", [] {});
  // The exception type decides the message. An ArgError gets the method name in front, a Refusal
  // is passed on word for word, and another exception is reported as an internal error with its
  // own text behind it.
  t.add("refuses", [](const std::string& s) -> json { throw ArgError(s + " kan niet"); });
  t.add("declines", []() -> json { throw Refusal("Dat kan nu niet."); });
  t.add("breaks", []() -> json { throw std::runtime_error("kapot"); });
  t.add("maybe", [](int n) -> std::expected<int, Refusal> {
    if (n < 0) return std::unexpected(Refusal("Niet onder nul."));
    return n;
  });
  // The success branch carries no value, so the answer is null, as for a handler returning void.
  t.add("maybe_nothing", [](bool yes) -> std::expected<void, Refusal> {
    if (!yes) return std::unexpected(Refusal("Liever niet."));
    return {};
  });
  return t;
}

TEST(MethodTable, ReadsEachArgumentIntoItsParameterType) {
  const MethodTable t = table();
  struct Case {
    const char* method;
    json args;
    json answer;  // null with an error: the call fails with it
    const char* error;
  };
  // For "count", 1.5 is refused rather than rounded, and 1ll << 40 because it does not fit an int.
  // Both get the same message, which names the type of the value and not its range.
  const Case cases[] = {
      {"text", json::array({"a"}), json::array({"a", "standaard"}), nullptr},
      {"text", json::array({"a", nullptr}), json::array({"a", "standaard"}),
       nullptr},  // null takes the default
      {"text", json::array({"a", "b", "extra"}), json::array({"a", "b"}),
       nullptr},  // extra arguments are ignored
      {"text", json::array(), nullptr, "text: Argument 1 ontbreekt"},
      {"text", json::array({nullptr}), nullptr, "text: Argument 1 moet tekst zijn, niet null"},
      {"text", json::array({5}), nullptr, "text: Argument 1 moet tekst zijn, niet een getal"},
      {"text", json::array({"a", json::object()}), nullptr,
       "text: Argument 2 moet tekst zijn, niet een object"},
      {"flag", json::array({false}), json::array({false, true}), nullptr},
      {"flag", json::array({false, nullptr}), json::array({false, true}), nullptr},
      {"flag", json::array({"ja"}), nullptr, "flag: Argument 1 moet een boolean zijn, niet tekst"},
      {"count", json::array({-7}), -7, nullptr},
      {"count", json::array({1.5}), nullptr,
       "count: Argument 1 moet een geheel getal zijn, niet een getal"},
      {"count", json::array({1ll << 40}), nullptr,
       "count: Argument 1 moet een geheel getal zijn, niet een getal"},
      {"big", json::array({255}), 255, nullptr},
      {"big", json::array({256}), nullptr,
       "big: Argument 1 moet een geheel getal zijn, niet een getal"},
      {"big", json::array({-1}), nullptr,
       "big: Argument 1 moet een geheel getal zijn, niet een getal"},
      {"any", json::array({nullptr}), json::array({nullptr, "weg"}),
       nullptr},  // for any value null is a value
      {"any", json::array({1, nullptr}), json::array({1, nullptr}), nullptr},
      {"any", json::array(), nullptr, "any: Argument 1 ontbreekt"},
      {"list", json::array({json::array({1, 2})}), json::array({2, 99}), nullptr},
      {"list", json::array({json::array(), json::array({1})}), json::array({0, 1}), nullptr},
      {"list", json::array({json::array(), nullptr}), nullptr,
       "list: Argument 2 moet een lijst zijn, niet null"},
      {"list", json::array({true}), nullptr,
       "list: Argument 1 moet een lijst zijn, niet een boolean"},
      // The first wrong argument is the one reported.
      {"list", json::array({1, 2}), nullptr,
       "list: Argument 1 moet een lijst zijn, niet een getal"},
      {"object", json::array({json{{"a", 1}}}), 1, nullptr},
      {"object", json::array({json::array()}), nullptr,
       "object: Argument 1 moet een object zijn, niet een lijst"},
      {"object", json::array({nullptr}), nullptr,
       "object: Argument 1 moet een object zijn, niet null"},
      {"nothing", json::array({1, 2}), nullptr, nullptr},
      {"refuses", json::array({"dit"}), nullptr, "refuses: dit kan niet"},
      {"declines", json::array(), nullptr, "Dat kan nu niet."},
      {"breaks", json::array(), nullptr, "Interne fout in breaks: kapot"},
      // A refusal returned in an expected answers as one thrown.
      {"maybe", json::array({3}), 3, nullptr},
      {"maybe", json::array({-3}), nullptr, "Niet onder nul."},
      {"maybe_nothing", json::array({true}), nullptr, nullptr},
      {"maybe_nothing", json::array({false}), nullptr, "Liever niet."},
      {"onbekend", json::array(), nullptr, "Onbekende methode: onbekend"},
      {"text", json::object(), nullptr, "Argumenten van text moeten een lijst zijn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = t.call(c.method, c.args);
    // The error text tells the two kinds of case apart. A null answer cannot, since "nothing"
    // succeeds with null.
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // The dumped texts are compared, so the integer type does not matter: "object" returns an
      // unsigned size and the case holds an int, and both read 1.
      EXPECT_EQ(r->dump(), c.answer.dump());
    }
  }
  // Null arguments count as none.
  EXPECT_EQ(t.call("flag", nullptr).error(), "flag: Argument 1 ontbreekt");
  EXPECT_EQ(t.call("nothing", nullptr).value(), nullptr);
  // One name for each add in table(); the call to "onbekend" must not have added any. A new
  // handler there changes this number.
  EXPECT_EQ(t.names().size(), 13u);
}

}  // namespace
}  // namespace mirelune
