#include "auth/config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "auth/account_client.hpp"
#include "platform/credential_store.hpp"

namespace mirelune {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One URL part as libcurl parsed it, or "" when absent.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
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
  std::string h = lower_ascii(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool backend_on_this_machine(const std::string& supabase_url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, supabase_url.c_str(), 0) != CURLUE_OK)
    return false;
  return is_loopback_host(url_part(url.get(), CURLUPART_HOST));
}

std::expected<BackendConfig, std::string> validate_backend_config(BackendConfig config) {
  if (config.anon_key.empty()) return std::unexpected("geen SUPABASE_ANON_KEY ingesteld");
  if (config.supabase_url.empty()) return std::unexpected("geen SUPABASE_URL ingesteld");

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, config.supabase_url.c_str(), 0) != CURLUE_OK)
    return std::unexpected("SUPABASE_URL is geen geldig adres");
  const std::string scheme = lower_ascii(url_part(url.get(), CURLUPART_SCHEME));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  if (scheme != "https" && scheme != "http")
    return std::unexpected("SUPABASE_URL moet een http(s)-adres zijn");
  if (host.empty()) return std::unexpected("SUPABASE_URL heeft geen host");
  // Tokens and passwords travel unencrypted over plain http: only towards this machine.
  if (scheme == "http" && !is_loopback_host(host))
    return std::unexpected("SUPABASE_URL met http is alleen toegestaan voor deze computer");
  // The service paths are appended to the base, so it cannot carry a query or a fragment.
  if (!url_part(url.get(), CURLUPART_QUERY).empty() ||
      !url_part(url.get(), CURLUPART_FRAGMENT).empty())
    return std::unexpected("SUPABASE_URL mag geen query of fragment bevatten");

  while (config.supabase_url.ends_with('/')) config.supabase_url.pop_back();
  if (config.reset_page_url.empty())
    config.reset_page_url = config.supabase_url + "/reset-wachtwoord.html";
  return config;
}

std::shared_ptr<AccountService> make_account_client(std::string* why) {
  auto config = validate_backend_config(backend_config_from_environment());
  if (!config) {
    if (why) *why = config.error();
    return nullptr;
  }
  // No credential store is a normal state: sign-in then lasts for this run only.
  std::shared_ptr<CredentialStore> store = open_system_credential_store();
  return std::make_shared<AccountClient>(std::move(*config), std::move(store));
}

}  // namespace mirelune
