/*
 * Puts failures from the platform services into Dutch phrases. Each function chooses its words by
 * the error's kind and adds a system code where that helps; none keeps state.
 */
#include "common/system_error_text.hpp"

#include <fmt/format.h>

namespace mirelune {

std::string opener_error_text(const OpenerError& error) {
  switch (error.kind) {
    case OpenerError::Kind::not_installed:
      return "xdg-open is niet geïnstalleerd";
    case OpenerError::Kind::not_recorded:
      return "kan niet schrijven naar " + error.file;
    case OpenerError::Kind::system:
      break;
  }
  return fmt::format("systeemfout {}", error.code);
}

std::string crypto_error_text(CryptoError error) {
  switch (error) {
    case CryptoError::md5_unavailable:
      break;
  }
  return "MD5 niet beschikbaar";
}

// Joins store, action and code: the Windows store with remove and code 5 gives
// "Windows-referentiebeheer: verwijderen mislukt (fout 5)".
std::string credential_error_text(const CredentialError& error) {
  const char* store =
      error.store == CredentialError::Store::windows ? "Windows-referentiebeheer: " : "";
  // Answered before the action is looked at, so neither action nor code appears.
  if (error.kind == CredentialError::Kind::too_long) return fmt::format("{}geheim te lang", store);
  const char* action = "lezen";
  switch (error.action) {
    case CredentialError::Action::save:
      action = "opslaan";
      break;
    case CredentialError::Action::remove:
      action = "verwijderen";
      break;
    case CredentialError::Action::load:
      break;
  }
  // Code 0 means there is no number worth showing.
  if (error.code == 0) return fmt::format("{}{} mislukt", store, action);
  return fmt::format("{}{} mislukt (fout {})", store, action, error.code);
}

}  // namespace mirelune
