// Which backend addresses and keys the account client accepts.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>

#include "auth/account_service.hpp"
#include "auth/config.hpp"
#include "platform/environment.hpp"

namespace mirelune {
namespace {

const std::string kKey = "sb_publishable_test_key_0123456789abcdefghijkl";

// The system's own environment: on Windows the C runtime's copy cannot hold an empty value.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  // A null value removes the variable, while "" stores an empty one.
  SetEnvironmentVariableA(name, value);
#else
  // setenv needs a real string, so removal has to go through unsetenv.
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

TEST(BackendConfig, AcceptsHttpsAnywhereAndHttpOnlyOnThisMachine) {
  struct Case {
    const char* url;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co"},
      {"https://abc.supabase.co/", "https://abc.supabase.co"},
      {"HTTPS://abc.supabase.co//", "HTTPS://abc.supabase.co"},
      {"https://example.nl/backend", "https://example.nl/backend"},
      {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
      {"http://127.8.9.10", "http://127.8.9.10"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"http://LocalHost:8000", "http://LocalHost:8000"},
      {"http://[::1]:9999", "http://[::1]:9999"},
      {"http://abc.supabase.co", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://10.0.0.1:54321", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://[::2]", nullptr},
      {"ftp://abc.supabase.co", nullptr},
      {"file:///etc/passwd", nullptr},
      {"abc.supabase.co", nullptr},
      {"https://", nullptr},
      {"https://abc.supabase.co?x=1", nullptr},
      {"https://abc.supabase.co#frag", nullptr},
      {"", nullptr},
      {"not a url at all", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The key is the same good one in each row, so a refusal can only come from the address.
    auto config = validate_backend_config({c.url, kKey, ""});
    if (c.base) {
      ASSERT_TRUE(config.has_value()) << config.error();
      EXPECT_EQ(config->supabase_url, c.base);
    } else {
      ASSERT_FALSE(config.has_value());
      // The message may say what is wrong but must not quote the key.
      EXPECT_EQ(config.error().find(kKey), std::string::npos);
    }
  }
}

// A backend that stops answering on this machine is no matter of the internet connection.
TEST(BackendConfig, BackendOnThisMachineIsALoopbackAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:54321", true},  {"https://localhost", true},
      {"http://[::1]:9999", true},       {"https://abc.supabase.co", false},
      {"https://127.example.nl", false}, {"https://10.0.0.1", false},
      {"not a url at all", false},
  };
  for (const auto& [url, here] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(backend_on_this_machine(url), here);
  }
}

TEST(BackendConfig, EmptyKeyIsRefusedAndResetPageDefaultsToTheBackendsOwn) {
  EXPECT_FALSE(validate_backend_config({"https://abc.supabase.co", "", ""}).has_value());
  auto own = validate_backend_config({"http://127.0.0.1:5000/", kKey, ""});
  ASSERT_TRUE(own.has_value());
  // The page name is added after the trailing slash has been stripped, so only one slash stands
  // between them.
  EXPECT_EQ(own->reset_page_url, "http://127.0.0.1:5000/reset-wachtwoord.html");
  auto set = validate_backend_config(
      {"http://127.0.0.1:5000", kKey, "https://mirelune.nl/reset-wachtwoord.html"});
  EXPECT_EQ(set->reset_page_url, "https://mirelune.nl/reset-wachtwoord.html");
}

TEST(BackendConfig, EnvironmentOverridesTheBuildDefaults) {
  // The environment belongs to the whole process, so these values stay visible to later tests
  // until they are removed below.
  set_env("MIRELUNE_SUPABASE_URL", "http://127.0.0.1:1");
  set_env("MIRELUNE_SUPABASE_ANON_KEY", "k");
  set_env("MIRELUNE_RESET_PAGE_URL", "https://r.example/reset-wachtwoord.html");
  auto config = backend_config_from_environment();
  EXPECT_EQ(config.supabase_url, "http://127.0.0.1:1");
  EXPECT_EQ(config.anon_key, "k");
  EXPECT_EQ(config.reset_page_url, "https://r.example/reset-wachtwoord.html");

  // An override to an empty key leaves the account client unavailable, with a reason.
  set_env("MIRELUNE_SUPABASE_ANON_KEY", "");
  std::string why;
  // The address set above is still valid, so the empty key alone must be what yields no client.
  EXPECT_EQ(make_account_client(Environment{}, &why), nullptr);
  EXPECT_FALSE(why.empty());

  // Removed, not emptied: an empty key counts as an override, as just shown, and would hide the
  // build's default.
  set_env("MIRELUNE_SUPABASE_URL", nullptr);
  set_env("MIRELUNE_SUPABASE_ANON_KEY", nullptr);
  set_env("MIRELUNE_RESET_PAGE_URL", nullptr);
  // The same call now gives other values, so the variables must be read anew on each call and not
  // remembered from the first.
  config = backend_config_from_environment();
  EXPECT_EQ(config.supabase_url, MIRELUNE_DEFAULT_SUPABASE_URL);
  EXPECT_EQ(config.anon_key, MIRELUNE_DEFAULT_SUPABASE_ANON_KEY);
}

}  // namespace
}  // namespace mirelune
