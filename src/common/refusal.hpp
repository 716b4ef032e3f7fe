#pragma once
// What the program will not do, said to the user in one Dutch sentence that reaches the page
// word for word ("Deze map bestaat niet (meer)."). A bridge method refuses by throwing it or by
// returning it in a std::expected; the method table answers it as the bridge's error. Where an
// answer or a result event carries its refusal as a value, it is built here, so each form is
// made in one place.
//
// Not a std::exception: a catch of std::exception (the net for internal faults) never takes a
// refusal for a fault, and a fault thrown as std::runtime_error never reaches the user as a
// sentence of ours.
#include <string>

#include "common/json.hpp"

namespace mirelune {

struct Refusal {
  explicit Refusal(std::string text) : message(std::move(text)) {}
  std::string message;
};

// {"error": message}: the answer of a method that resolves with its refusal (start_analyze).
json refusal_answer(const Refusal& refusal);

// {"ok": false, "error": message}: the payload of a result event that reports a refusal.
json refusal_result(const Refusal& refusal);

}  // namespace mirelune
