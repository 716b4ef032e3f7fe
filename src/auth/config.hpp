#pragma once
// The three values that tie the program to one deployment of its backend: build-time defaults,
// each overridden by its environment variable when that is set.
#include <expected>
#include <memory>
#include <string>

namespace mirelune {

class AccountService;
struct Environment;

struct BackendConfig {
  std::string supabase_url;    // base address, without a trailing slash once validated
  std::string anon_key;        // publishable key
  std::string reset_page_url;  // where the reset mail's link leads; "" = the backend's own page
};

// Build-time defaults overridden by MIRELUNE_SUPABASE_URL, MIRELUNE_SUPABASE_ANON_KEY and
// MIRELUNE_RESET_PAGE_URL (a variable that is set wins, even when empty).
BackendConfig backend_config_from_environment();

// Checks the values and fills in what follows from them. Fails when the address is not
// http(s), plain http points anywhere but this machine, or the key is empty. The message
// never contains the key.
std::expected<BackendConfig, std::string> validate_backend_config(BackendConfig config);

// Whether a URL host (as libcurl reports it, IPv6 in brackets) is this machine's loopback.
bool is_loopback_host(std::string_view host);
// Whether the backend's address is on this machine's loopback: then a backend that does not
// answer has stopped, and the internet connection has nothing to do with it.
bool backend_on_this_machine(const std::string& supabase_url);

// The account client of this run, set up from the environment variables, on the process's
// environment: its credential store keeps the sign-in (none: for this run only), its HTTP client
// carries the requests and its clock times the tokens. Null when set-up failed: the account
// client is unavailable for the whole run. `why`, when given, receives the reason (for a
// diagnostic line on standard error).
std::shared_ptr<AccountService> make_account_client(const Environment& env,
                                                    std::string* why = nullptr);

}  // namespace mirelune
