// The Credential Manager back-end, against the real store (wine's, or Windows').
#include <windows.h>
// After windows.h, which it builds on.
#include <wincred.h>

#include <gtest/gtest.h>

#include "common/system_error_text.hpp"
#include "platform/credential_store.hpp"

namespace mirelune {
namespace {

// What another program sees: the generic credential's user name and UTF-16 secret.
struct Entry {
  std::wstring user, secret;
};
// Reads with the Windows call itself, so the tests check what the store wrote without relying on
// its own load. Any failed read gives nullopt, not just an absent entry.
std::optional<Entry> read_entry(const wchar_t* target) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
  // UserName may be null, and a wstring cannot be built from that. The blob has no terminator and
  // its size is in bytes: "eerste-token" takes 24 bytes, which gives 12 characters.
  Entry e{cred->UserName ? cred->UserName : L"",
          std::wstring(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                       cred->CredentialBlobSize / sizeof(wchar_t))};
  // The strings in cred lie in this one buffer, so it is freed only after Entry holds its copies.
  CredFree(cred);
  return e;
}

class WindowsCredentialStoreTest : public ::testing::Test {
 protected:
  // The entries outlive the process, so leftovers of an interrupted run are removed before the
  // test as well as after it.
  void SetUp() override {
    store = open_system_credential_store();
    ASSERT_NE(store, nullptr) << "the Credential Manager did not answer";
    clean();
  }
  void TearDown() override { clean(); }
  void clean() {
    // The two targets the tests write: the plain service name for refresh_token, and user@service
    // for the second user. The result is ignored because an absent entry is normal here.
    for (const wchar_t* t : {L"Mirelune", L"iets_anders@Mirelune"})
      CredDeleteW(t, CRED_TYPE_GENERIC, 0);
  }
  // Keeps two outcomes apart: a failed read fails the test with its error text, while a read that
  // finds no entry returns nullopt for the caller to judge.
  std::optional<std::string> load(const char* user = "refresh_token") {
    auto v = store->load("Mirelune", user);
    EXPECT_TRUE(v.has_value()) << credential_error_text(v.error());
    return v ? *v : std::nullopt;
  }
  std::shared_ptr<CredentialStore> store;
};

TEST_F(WindowsCredentialStoreTest, SaveLoadReplaceAndDelete) {
  EXPECT_EQ(load(), std::nullopt);
  ASSERT_TRUE(store->save("Mirelune", "refresh_token", "eerste-token").has_value());
  EXPECT_EQ(load(), "eerste-token");
  // Stored where other tools look: target "Mirelune", user "refresh_token", UTF-16 text.
  auto entry = read_entry(L"Mirelune");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user, L"refresh_token");
  EXPECT_EQ(entry->secret, L"eerste-token");

  // Saving again replaces the entry under the same target. The accents show the conversion: the
  // UTF-8 bytes C3 B6 must come out as the single UTF-16 unit 00F6.
  ASSERT_TRUE(store->save("Mirelune", "refresh_token", "tweede-t\xC3\xB6k\xC3\xA9n").has_value());
  EXPECT_EQ(load(), "tweede-t\xC3\xB6k\xC3\xA9n");
  EXPECT_EQ(read_entry(L"Mirelune")->secret, L"tweede-t\u00f6k\u00e9n");

  ASSERT_TRUE(store->remove("Mirelune", "refresh_token").has_value());
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_FALSE(read_entry(L"Mirelune"));
  EXPECT_TRUE(store->remove("Mirelune", "refresh_token").has_value()) << "deleting twice is fine";
}

TEST_F(WindowsCredentialStoreTest, ASecondUserOfTheServiceGetsItsOwnEntry) {
  ASSERT_TRUE(store->save("Mirelune", "refresh_token", "token").has_value());
  ASSERT_TRUE(store->save("Mirelune", "iets_anders", "x").has_value());
  EXPECT_EQ(load(), "token");
  EXPECT_EQ(load("iets_anders"), "x");
  EXPECT_EQ(read_entry(L"iets_anders@Mirelune")->user, L"iets_anders");

  ASSERT_TRUE(store->remove("Mirelune", "iets_anders").has_value());
  EXPECT_EQ(load("iets_anders"), std::nullopt);
  EXPECT_EQ(load(), "token") << "removing one user leaves the other";
}

TEST_F(WindowsCredentialStoreTest, ASecretTooLongForTheStoreIsRefused) {
  // The Credential Manager holds at most 2560 bytes, 1280 UTF-16 characters.
  EXPECT_TRUE(store->save("Mirelune", "refresh_token", std::string(1280, 't')).has_value());
  // value_or turns a missing secret into size 0, so the check fails instead of throwing.
  EXPECT_EQ(load().value_or("").size(), 1280u);
  // One character more makes 2562 bytes, two past the limit.
  EXPECT_FALSE(store->save("Mirelune", "refresh_token", std::string(1281, 't')).has_value());
  EXPECT_EQ(load().value_or("").size(), 1280u) << "a refused save keeps the old secret";
}

}  // namespace
}  // namespace mirelune
