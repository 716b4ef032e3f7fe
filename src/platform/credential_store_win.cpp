// The Windows Credential Manager: one generic credential per entry, the service as its target
// name and the user as its user name, the secret as UTF-16 text. A service has one plain target;
// should it already hold another user's secret, the second user's entry goes under the target
// "user@service", so entries of two users of one service never overwrite each other.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincred.h>

#include "platform/credential_store.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

// Since Vista; MinGW's header still gives the older 512.
constexpr std::size_t kMaxBlobBytes = 5 * 512;

CredentialError failure(CredentialError::Action action, DWORD code) {
  return {CredentialError::Kind::failed, CredentialError::Store::windows, action,
          static_cast<long>(code)};
}

struct Found {
  std::wstring user;
  std::wstring secret;
};

// Nothing when the target does not exist.
std::expected<std::optional<Found>, DWORD> read(const std::wstring& target) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) return std::optional<Found>{};
    return std::unexpected(err);
  }
  Found f;
  if (cred->UserName) f.user = cred->UserName;
  f.secret.assign(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                  cred->CredentialBlobSize / sizeof(wchar_t));
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return std::optional<Found>{std::move(f)};
}

std::wstring compound_target(const std::wstring& service, const std::wstring& user) {
  return user + L"@" + service;
}

// The target that holds (service, user) now, or nothing.
std::expected<std::optional<std::pair<std::wstring, Found>>, DWORD> locate(
    const std::wstring& service, const std::wstring& user) {
  auto plain = read(service);
  if (!plain) return std::unexpected(plain.error());
  if (*plain && (*plain)->user == user)
    return std::optional<std::pair<std::wstring, Found>>{{service, std::move(**plain)}};
  const std::wstring compound = compound_target(service, user);
  auto other = read(compound);
  if (!other) return std::unexpected(other.error());
  if (*other) return std::optional<std::pair<std::wstring, Found>>{{compound, std::move(**other)}};
  return std::optional<std::pair<std::wstring, Found>>{};
}

class WindowsCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> save(std::string_view service, std::string_view user,
                                            std::string_view secret) override {
    const std::wstring s = to_wide(service), u = to_wide(user);
    std::wstring value = to_wide(secret);
    if (value.size() * sizeof(wchar_t) > kMaxBlobBytes)
      return std::unexpected(CredentialError{CredentialError::Kind::too_long,
                                             CredentialError::Store::windows,
                                             CredentialError::Action::save});
    // The plain target unless it already belongs to another user of this service.
    auto plain = read(s);
    if (!plain) return std::unexpected(failure(CredentialError::Action::load, plain.error()));
    const std::wstring target = (*plain && (*plain)->user != u) ? compound_target(s, u) : s;

    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(target.c_str());
    cred.UserName = const_cast<wchar_t*>(u.c_str());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(value.data());
    cred.CredentialBlobSize = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // A sign-in token belongs to this machine; it need not roam with the profile.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&cred, 0);
    const DWORD err = ok ? 0 : GetLastError();
    SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
    if (!ok) return std::unexpected(failure(CredentialError::Action::save, err));
    return {};
  }

  std::expected<std::optional<std::string>, CredentialError> load(std::string_view service,
                                                                  std::string_view user) override {
    auto found = locate(to_wide(service), to_wide(user));
    if (!found) return std::unexpected(failure(CredentialError::Action::load, found.error()));
    if (!*found) return std::optional<std::string>{};
    std::wstring& secret = (*found)->second.secret;
    std::optional<std::string> out{from_wide(secret)};
    SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    return out;
  }

  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    auto found = locate(to_wide(service), to_wide(user));
    if (!found) return std::unexpected(failure(CredentialError::Action::load, found.error()));
    if (!*found) return {};
    if (!CredDeleteW((*found)->first.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD err = GetLastError();
      if (err != ERROR_NOT_FOUND)
        return std::unexpected(failure(CredentialError::Action::remove, err));
    }
    return {};
  }
};

}  // namespace

// The Credential Manager answers at once or not at all, so the time limits have nothing to bound.
std::shared_ptr<CredentialStore> open_system_credential_store(std::chrono::milliseconds,
                                                              std::chrono::milliseconds) {
  // A session without a logon session (a service account, some remote shells) has no store.
  PCREDENTIALW cred = nullptr;
  if (CredReadW(L"Mirelune-probe-none", CRED_TYPE_GENERIC, 0, &cred)) {
    CredFree(cred);
  } else if (GetLastError() == ERROR_NO_SUCH_LOGON_SESSION) {
    return nullptr;
  }
  return std::make_shared<WindowsCredentialStore>();
}

}  // namespace mirelune
