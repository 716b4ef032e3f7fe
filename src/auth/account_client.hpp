#pragma once
// The account client on Supabase's HTTP interfaces: Auth (/auth/v1), PostgREST (/rest/v1) and
// Edge Functions (/functions/v1). One object for the whole run, shared by every thread; calls
// run side by side. Its mutable state is which session is applied: two token texts, each
// replaced whole, and the refresh token that a renewal must start from.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth/account_service.hpp"
#include "auth/config.hpp"
#include "auth/http_client.hpp"

namespace mirelune {

class CredentialStore;

// A text replaced whole and read as a consistent copy from any thread. Not atomic<shared_ptr>:
// libstdc++ 12 releases its internal lock with relaxed order after a load, a data race that
// ThreadSanitizer reports. This lock guards one pointer copy or swap, never a request.
class SharedText {
 public:
  std::shared_ptr<const std::string> load() const {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  // The earlier text is released after the lock.
  std::shared_ptr<const std::string> exchange(std::shared_ptr<const std::string> text) {
    std::lock_guard lock(m_mutex);
    m_text.swap(text);
    return text;
  }

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<const std::string> m_text;
};

struct AccountClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds account_timeout{30'000};    // Auth and database calls
  std::chrono::milliseconds function_timeout{120'000};  // Edge Function calls
  // Every answer of the backend is small (a session, a profile, a line of the model); a larger
  // one is refused rather than held.
  std::size_t max_answer_bytes = 1u << 20;
  // This machine's clock in Unix seconds, for the expiry of the access token; null for the
  // system clock.
  std::function<std::int64_t()> now_seconds{};
};

class AccountClient final : public AccountService {
 public:
  static constexpr const char* CREDENTIAL_SERVICE = "Mirelune";
  static constexpr const char* CREDENTIAL_USER = "refresh_token";

  // `config` as validate_backend_config() answered it; `store` null = no credential store.
  // `http` carries every request; without one the client makes its own from the options.
  AccountClient(BackendConfig config, std::shared_ptr<CredentialStore> store,
                AccountClientOptions options = {},
                std::shared_ptr<const HttpClient> http = nullptr);
  // What the program's one HTTP client is made with, for the answers of this backend.
  static HttpClientOptions http_options(const AccountClientOptions& options = {});

  json sign_up(const json& email, const json& password, const json& naam) override;
  json sign_in(const json& email, const json& password) override;
  json request_password_reset(const json& email) override;
  json restore_session() override;
  std::expected<json, RenewalFailure> renew_session(const std::string& refresh_token) override;
  void sign_out() override;
  json get_profile(const std::string& user_id) override;
  void clear_session() override;
  bool remembers_sign_in() const override { return m_store != nullptr; }
  json classify_photo(std::string_view image_bytes, const std::string& media_type,
                      const std::string& prompt_text, const std::string& access_token,
                      const std::function<bool()>& abandon = {}) override;
  bool backend_on_this_machine() const override { return m_on_this_machine; }

  // A backend session (the Auth answer holding the tokens and the user) in, a session record
  // out; stores the refresh token and makes the access token the database bearer token.
  json _apply_session(const json& backend_session);
  static std::string _friendly_auth_error(std::string_view failure_text);
  void _save_refresh_token(const std::string& token);
  std::string _load_refresh_token();

  bool has_credential_store() const { return m_store != nullptr; }
  const BackendConfig& config() const { return m_config; }

 private:
  // Why an Auth exchange failed: the service's own message and status when it refused, or the
  // exchange's text when no answer came at all (unreachable).
  struct AuthFailure {
    std::string text;
    bool unreachable = false;
    long status = 0;
  };
  // The Dutch message of a failure: the translation table, or that the server is unreachable.
  static std::string auth_failure_message(const AuthFailure& failure);
  // One Auth exchange: the parsed answer of a 2xx status, or why not.
  std::expected<json, AuthFailure> auth_request(const std::string& method,
                                                const std::string& path_and_query, const json* body,
                                                const std::string& bearer) const;
  std::string database_bearer() const;
  std::int64_t now_seconds() const;
  // _apply_session with m_session_mutex held.
  json apply_session_locked(const json& backend_session);

  BackendConfig m_config;
  bool m_on_this_machine;
  std::shared_ptr<CredentialStore> m_store;
  AccountClientOptions m_options;
  std::shared_ptr<const HttpClient> m_http;
  // The bearer token of database requests (the last applied session's access token).
  SharedText m_bearer;
  // The access token of the session that a server-side sign-out ends; null after sign-out.
  SharedText m_current_access;
  // Held while a session is applied or forgotten, and while a renewal decides whether its
  // answer still belongs to the session applied last; never around a backend request.
  std::mutex m_session_mutex;
  // The refresh token of the session applied last; empty after sign-out or a refused renewal.
  std::string m_current_refresh;
};

}  // namespace mirelune
