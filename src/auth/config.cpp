/*
 * Turns environment variables and build-time defaults into a checked backend configuration and
 * builds the account client from it. Values are read first, then validated and completed, then
 * moved into the client; the first check that fails ends this path with a Dutch message and no
 * client. One loopback test serves both the validation, where it decides whether plain http is
 * accepted, and the separate question of whether the backend runs on this machine.
 */
#include "auth/config.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <chrono>
#include <cstring>

#include "auth/account_client.hpp"
#include "auth/http_client.hpp"
#include "common/text.hpp"
#include "platform/app_locations.hpp"
#include "platform/environment.hpp"

namespace mirelune {

namespace {

std::string env_or(const char* name, const char* fallback) {
  return environment_value(name).value_or(fallback);
}

}  // namespace

BackendConfig backend_config_from_environment() {
  return BackendConfig{
      .supabase_url = env_or("MIRELUNE_SUPABASE_URL", MIRELUNE_DEFAULT_SUPABASE_URL),
      .anon_key = env_or("MIRELUNE_SUPABASE_ANON_KEY", MIRELUNE_DEFAULT_SUPABASE_ANON_KEY),
      .reset_page_url = env_or("MIRELUNE_RESET_PAGE_URL", MIRELUNE_DEFAULT_RESET_PAGE_URL),
  };
}

bool is_loopback_host(std::string_view host) {
  std::string h = to_lower_ascii(host);
  if (h == "localhost") return true;
  // The brackets are cut off because inet_pton takes a bare address: "[::1]" is parsed as "::1".
  // Only that one IPv6 address passes.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool backend_on_this_machine(const std::string& supabase_url) {
  const auto url = HttpClient::split_url(supabase_url);
  // An address that cannot be parsed counts as not on this machine.
  return url && is_loopback_host(url->host);
}

std::expected<BackendConfig, std::string> validate_backend_config(BackendConfig config) {
  if (config.anon_key.empty()) return std::unexpected("geen SUPABASE_ANON_KEY ingesteld");
  if (config.supabase_url.empty()) return std::unexpected("geen SUPABASE_URL ingesteld");

  const auto url = HttpClient::split_url(config.supabase_url);
  if (!url) return std::unexpected("SUPABASE_URL is geen geldig adres");
  const std::string scheme = to_lower_ascii(url->scheme);
  const std::string& host = url->host;
  if (scheme != "https" && scheme != "http")
    return std::unexpected("SUPABASE_URL moet een http(s)-adres zijn");
  if (host.empty()) return std::unexpected("SUPABASE_URL heeft geen host");
  // Tokens and passwords travel unencrypted over plain http: only towards this machine.
  if (scheme == "http" && !is_loopback_host(host))
    return std::unexpected("SUPABASE_URL met http is alleen toegestaan voor deze computer");
  // The service paths are appended to the base, so it cannot carry a query or a fragment.
  if (url->has_query_or_fragment)
    return std::unexpected("SUPABASE_URL mag geen query of fragment bevatten");

  while (config.supabase_url.ends_with('/')) config.supabase_url.pop_back();
  // Has to follow the slash trimming: a base ending in "/" would otherwise give a double slash
  // before the page name.
  if (config.reset_page_url.empty())
    config.reset_page_url = config.supabase_url + "/reset-wachtwoord.html";
  return config;
}

std::shared_ptr<AccountService> make_account_client(const Environment& env, std::string* why) {
  auto config = validate_backend_config(backend_config_from_environment());
  if (!config) {
    if (why) *why = config.error();
    return nullptr;
  }
  AccountClientOptions options;
  // The lambda holds its own copy of the clock, so it does not depend on `env` outliving this
  // call. Without a clock the options keep their default.
  if (env.now)
    options.now_seconds = [now = env.now] {
      // The cast drops fractions: 1.9 seconds after the epoch counts as 1.
      return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    };
  return std::make_shared<AccountClient>(std::move(*config), env.credentials, std::move(options),
                                         env.http);
}

}  // namespace mirelune
