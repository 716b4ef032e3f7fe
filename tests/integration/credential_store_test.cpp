// The Secret Service back-end against a real GNOME Keyring (run by tests/auth/run-with-keyring.sh),
// and the start without any session bus. Both skip themselves outside their own environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "auth/account_client.hpp"
#include "common/system_error_text.hpp"
#include "platform/credential_store.hpp"
#include "platform/environment.hpp"

namespace mirelune {
namespace {

using namespace std::chrono_literals;

// Returns what the command writes to standard output, untrimmed, or an empty string if it could
// not be started. Error output is included only when the command itself redirects it.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Keeps two outcomes apart: a store that failed, which fails the test, and a store that works but
// has no such entry, which gives nullopt. v.error() is read only when the expectation fails, since
// the macro evaluates the message only then.
std::optional<std::string> load(CredentialStore& store) {
  auto v = store.load("Mirelune", "refresh_token");
  EXPECT_TRUE(v.has_value()) << credential_error_text(v.error());
  return v ? *v : std::nullopt;
}

TEST(SecretServiceStore, SaveLoadReplaceAndDelete) {
  if (!std::getenv("MIRELUNE_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs run-with-keyring.sh";
  auto store = open_system_credential_store();
  ASSERT_NE(store, nullptr) << "the Secret Service did not answer";

  // Needs a keyring without this entry, and the test removes it again further on.
  EXPECT_EQ(load(*store), std::nullopt);
  ASSERT_TRUE(store->save("Mirelune", "refresh_token", "eerste-token").has_value());
  EXPECT_EQ(load(*store), "eerste-token");
  // Other tools find it under the same two attributes.
  EXPECT_EQ(run("secret-tool lookup service Mirelune user refresh_token"), "eerste-token");

  // The second value has letters outside ASCII, so it also checks that UTF-8 comes back byte for
  // byte.
  ASSERT_TRUE(store->save("Mirelune", "refresh_token", "tweede-tökén").has_value());
  EXPECT_EQ(load(*store), "tweede-tökén");
  EXPECT_NE(run("secret-tool search --all service Mirelune user refresh_token 2>&1").find("tweede"),
            std::string::npos);
  // The search lists all matches, so an old entry left beside the new one would show up here,
  // while a plain lookup could hide it.
  EXPECT_EQ(run("secret-tool search --all service Mirelune user refresh_token 2>&1").find("eerste"),
            std::string::npos)
      << "replaced, not added";
  // Another user name is another entry.
  ASSERT_TRUE(store->save("Mirelune", "iets_anders", "x").has_value());
  EXPECT_EQ(load(*store), "tweede-tökén");

  ASSERT_TRUE(store->remove("Mirelune", "refresh_token").has_value());
  EXPECT_EQ(load(*store), std::nullopt);
  EXPECT_TRUE(store->remove("Mirelune", "refresh_token").has_value()) << "deleting twice is fine";
  EXPECT_EQ(store->load("Mirelune", "iets_anders").value(), "x");
}

TEST(SecretServiceStore, AccountClientKeepsItsRefreshTokenThere) {
  if (!std::getenv("MIRELUNE_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs run-with-keyring.sh";
  auto store = open_system_credential_store();
  ASSERT_NE(store, nullptr);
  // Nothing needs to answer at this address: saving, loading and clearing the token are checked
  // through the store alone.
  auto config = validate_backend_config({"http://127.0.0.1:9", "key", ""});
  AccountClient client(*config, store);
  EXPECT_TRUE(client.has_credential_store());
  client._save_refresh_token("ververs-1");
  // A second client (the next start) reads it back.
  AccountClient next(*config, open_system_credential_store());
  EXPECT_EQ(next._load_refresh_token(), "ververs-1");
  next.clear_session();
  // The first client saved the token itself and still finds nothing now, so it reads the store
  // each time and keeps no copy of its own.
  EXPECT_EQ(client._load_refresh_token(), "");
}

TEST(NoCredentialStore, WithoutASessionBusTheClientWorksWithoutAStore) {
  if (!std::getenv("MIRELUNE_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs a bus-less run";
  const auto start = std::chrono::steady_clock::now();
  auto store = open_system_credential_store();
  EXPECT_EQ(store, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the probe must not hang";

  // Set-up still succeeds: a missing store does not make the account client unavailable.
  ::setenv("MIRELUNE_SUPABASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("MIRELUNE_SUPABASE_ANON_KEY", "key", 1);
  // The address and key come from the process environment set just above, so those calls must come
  // first.
  auto account = make_account_client(Environment{});
  ASSERT_NE(account, nullptr);
  // The cast relies on make_account_client returning an AccountClient behind its interface.
  auto& client = static_cast<AccountClient&>(*account);
  EXPECT_FALSE(client.has_credential_store());
  // Without a store saving does nothing and loading gives an empty string; neither is an error.
  client._save_refresh_token("t");
  EXPECT_EQ(client._load_refresh_token(), "");
  EXPECT_TRUE(client.restore_session().is_null());
}

}  // namespace
}  // namespace mirelune
