/*
 * Pins the Dutch wording for errors from opening files, hashing and storing credentials. The texts
 * are compared whole, so a change of wording or punctuation has to be made here too.
 */
#include "common/system_error_text.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

using Credential = CredentialError;

TEST(SystemErrorText, EachKindHasItsDutchWords) {
  EXPECT_EQ(opener_error_text(OpenerError(OpenerError::Kind::not_installed)),
            "xdg-open is niet geïnstalleerd");
  EXPECT_EQ(opener_error_text(OpenerError(OpenerError::Kind::system, 5)), "systeemfout 5");
  EXPECT_EQ(opener_error_text(OpenerError(OpenerError::Kind::not_recorded, 0, "/tmp/geopend.txt")),
            "kan niet schrijven naar /tmp/geopend.txt");
  EXPECT_EQ(crypto_error_text(CryptoError::md5_unavailable), "MD5 niet beschikbaar");

  struct Case {
    Credential error;
    const char* text;
  };
  // A credential text is built from the store, the action and the code. Windows puts its store
  // name in front, the Secret Service does not. The code appears in brackets when one is given:
  // 1312 becomes "(fout 1312)", and a failed save without a code ends at "mislukt". A secret that
  // is too long names neither action nor code.
  const Case cases[] = {
      {{Credential::Kind::failed, Credential::Store::windows, Credential::Action::load, 1312},
       "Windows-referentiebeheer: lezen mislukt (fout 1312)"},
      {{Credential::Kind::failed, Credential::Store::windows, Credential::Action::save, 5},
       "Windows-referentiebeheer: opslaan mislukt (fout 5)"},
      {{Credential::Kind::too_long, Credential::Store::windows, Credential::Action::save},
       "Windows-referentiebeheer: geheim te lang"},
      // The Secret Service's own message is English: its code is kept instead.
      {{Credential::Kind::failed, Credential::Store::secret_service, Credential::Action::remove, 2},
       "verwijderen mislukt (fout 2)"},
      {{Credential::Kind::failed, Credential::Store::secret_service, Credential::Action::save},
       "opslaan mislukt"},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_error_text(c.error), c.text);
}

}  // namespace
}  // namespace mirelune
