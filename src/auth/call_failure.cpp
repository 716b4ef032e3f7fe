/*
 * Holds the failure causes with their code names, Dutch texts and transport flags in one constant
 * table and looks them up in two ways: by cause, which is the row's index, and by code name,
 * through a scan. HTTP statuses reach a cause through a chain of checks instead. The two builders
 * of a TransportFailure copy the table's text into a string of their own. No state changes at run
 * time, so the functions can be called in any order.
 */
#include "auth/call_failure.hpp"

#include <array>

namespace mirelune {

namespace {

using C = CallFailure;

// In the enum's order.
constexpr std::array<CallFailureInfo, 20> kTable = {{
    {C::cancelled, "cancelled", "geannuleerd", false},
    {C::timed_out, "timed_out", "de server antwoordde niet op tijd", true},
    {C::unknown_host, "unknown_host", "het adres van de server is onbekend", true},
    {C::unknown_proxy, "unknown_proxy", "het adres van de proxy is onbekend", true},
    {C::unreachable, "unreachable", "de server is niet bereikbaar", true},
    {C::refused, "refused", "de server weigert de verbinding", true},
    {C::broken, "broken", "de verbinding met de server werd verbroken", true},
    {C::insecure, "insecure", "de beveiligde verbinding met de server is mislukt", true},
    {C::too_large, "too_large", "het antwoord van de server is te groot", false},
    {C::redirected, "redirected",
     "de server verwijst naar een ander adres; het serveradres van Mirelune klopt niet", false},
    {C::unauthorized, "unauthorized", "de server weigert de aanmelding; log opnieuw in", false},
    {C::forbidden, "forbidden", "de server geeft geen toegang tot de classificatie", false},
    {C::not_found, "not_found", "de server kent de gevraagde dienst niet", false},
    {C::rate_limited, "rate_limited",
     "de server krijgt te veel aanvragen; probeer het over een paar minuten opnieuw", false},
    {C::refused_request, "refused_request", "de server weigert de aanvraag", false},
    {C::unavailable, "unavailable", "de server is tijdelijk niet beschikbaar", false},
    {C::server_error, "server_error", "er ging iets mis op de server", false},
    {C::relay_error, "relay_error", "de server kon de classificatiefunctie niet bereiken", false},
    {C::unreadable, "unreadable", "de server gaf een onleesbaar antwoord", false},
    {C::other, "other", "netwerkfout", false},
}};

constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].cause) != i) return false;
  // The enum's last value, 19, plus one must equal the 20 rows, so `other` has to stay the last
  // enumerator for this count to mean anything.
  return kTable.size() == static_cast<std::size_t>(C::other) + 1;
}
static_assert(in_enum_order(), "one row per cause, in the enum's order");

}  // namespace

const CallFailureInfo& call_failure_info(CallFailure cause) {
  // The value is used as the row number without a range check, so the cause must be one of the
  // enumerators. The reference stays valid for the whole run.
  return kTable[static_cast<std::size_t>(cause)];
}

std::optional<CallFailure> call_failure_named(std::string_view code) {
  for (const auto& row : kTable)
    if (row.code == code) return row.cause;
  // The match is exact and case-sensitive: "timed_out" is found, "Timed_out" is not.
  return std::nullopt;
}

TransportFailure transport_failure(CallFailure cause) {
  return {cause, std::string(call_failure_info(cause).text)};
}

TransportFailure other_transport_failure(std::string_view detail) {
  // A detail "x" gives "netwerkfout (x)".
  return {C::other,
          std::string(call_failure_info(C::other).text) + " (" + std::string(detail) + ")"};
}

CallFailure call_failure_of_status(long status) {
  if (status >= 300 && status < 400) return C::redirected;
  if (status == 401) return C::unauthorized;
  if (status == 403) return C::forbidden;
  if (status == 404) return C::not_found;
  if (status == 429) return C::rate_limited;
  // Must come after the single codes, or it would swallow them: 404 has already left as not_found,
  // while 418 ends here.
  if (status >= 400 && status < 500) return C::refused_request;
  if (status == 502 || status == 503 || status == 504) return C::unavailable;
  if (status >= 500) return C::server_error;
  // Reached by anything below 300, such as 200.
  return C::other;
}

}  // namespace mirelune
