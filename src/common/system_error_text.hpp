#pragma once
// The Dutch words a person reads for what the system's services (the file manager, the digest,
// the credential store) answered; the platform seam gives only the kind.
#include <string>

#include "platform/credential_store.hpp"
#include "platform/crypto.hpp"
#include "platform/folder_opener.hpp"

namespace mirelune {

// "xdg-open is niet geïnstalleerd", "systeemfout 5", ...
std::string opener_error_text(const OpenerError& error);

// "MD5 niet beschikbaar"
std::string crypto_error_text(CryptoError error);

// "Windows-referentiebeheer: lezen mislukt (fout 1312)", "opslaan mislukt", ...
std::string credential_error_text(const CredentialError& error);

}  // namespace mirelune
