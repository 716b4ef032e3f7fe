#pragma once
// Why an exchange with the backend came to nothing, and how the user reads it: the one table of
// causes and their Dutch texts, shared by the HTTP client, the account client and the analysis.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace mirelune {

enum class CallFailure {
  cancelled,     // the caller gave up on it
  timed_out,     // no answer in time
  unknown_host,  // the server's name does not resolve
  unknown_proxy,
  unreachable,      // no route to the server
  refused,          // nothing takes connections at the server's port
  broken,           // the connection ended before the answer did
  insecure,         // the secure connection failed (certificate, TLS)
  too_large,        // the answer was cut off at the size limit
  redirected,       // 3xx: the configured address is not the service's
  unauthorized,     // 401: the access token was refused (expired, or not a session's)
  forbidden,        // 403
  not_found,        // 404
  rate_limited,     // 429
  refused_request,  // any other 4xx
  unavailable,      // 502, 503, 504: the gateway or the service is down
  server_error,     // 500 and any other 5xx
  relay_error,      // the gateway says it could not reach the function
  unreadable,       // an answer that is not JSON (an HTML page, cut-off text)
  other,            // what the network library reports otherwise
};

struct CallFailureInfo {
  CallFailure cause;
  std::string_view code;  // its name in an answer object's "cause"
  std::string_view text;  // Dutch, to follow "Classificatie mislukt: " or stand in a list
  // No answer came from the server at all: a run of these says the server is out of reach.
  bool transport;
};

const CallFailureInfo& call_failure_info(CallFailure cause);
std::optional<CallFailure> call_failure_named(std::string_view code);
// The cause of an HTTP status outside 2xx.
CallFailure call_failure_of_status(long status);

// A failed exchange: its cause and the Dutch text that says it (the table's, with a detail).
struct TransportFailure {
  CallFailure cause = CallFailure::other;
  std::string text;
  friend std::ostream& operator<<(std::ostream& out, const TransportFailure& f) {
    return out << f.text;
  }
};

// The cause with the table's text.
TransportFailure transport_failure(CallFailure cause);
// A failure the table has no cause for: the network library's own words behind the table's
// lead, for whoever has to look into it.
TransportFailure other_transport_failure(std::string_view detail);

}  // namespace mirelune
