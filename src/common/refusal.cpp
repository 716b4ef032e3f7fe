/*
 * Wraps a refusal's message in a JSON object under "error"; refusal_result puts "ok": false ahead
 * of it.
 */
#include "common/refusal.hpp"

namespace mirelune {

json refusal_answer(const Refusal& refusal) {
  json answer = json::object();
  answer["error"] = refusal.message;
  return answer;
}

json refusal_result(const Refusal& refusal) {
  json payload = json::object();
  payload["ok"] = false;
  payload["error"] = refusal.message;
  return payload;
}

}  // namespace mirelune
