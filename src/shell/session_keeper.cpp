#include "shell/session_keeper.hpp"

#include <algorithm>
#include <chrono>

#include "auth/account_service.hpp"
#include "shell/sign_in_records.hpp"

namespace mirelune {

namespace {

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t integer_or_zero(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Renewed a minute before the end, as the hosted service's own clients do; a short-lived token
// at half its lifetime, so that it is still good when the request arrives.
bool expires_soon(const json& session, std::int64_t now) {
  const std::int64_t expires_at = integer_or_zero(session, "expires_at");
  if (expires_at == 0) return false;  // no lifetime known: only a refusal renews it
  const std::int64_t margin =
      std::min<std::int64_t>(60, integer_or_zero(session, "expires_in") / 2);
  return now >= expires_at - margin;
}

constexpr std::int64_t kRetrySeconds = 10;

}  // namespace

SessionKeeper::SessionKeeper(SignInRecords& records, AccountService* account, Clock now_seconds,
                             Ended ended)
    : m_records(records),
      m_account(account),
      m_now(now_seconds ? std::move(now_seconds) : Clock(system_seconds)),
      m_ended(std::move(ended)) {}

std::string SessionKeeper::access_token() {
  const auto session = m_records.session();
  std::string token = text_or_empty(*session, "access_token");
  if (token.empty() || !expires_soon(*session, m_now())) return token;
  return renew(token);
}

std::string SessionKeeper::after_refusal(const std::string& refused) {
  std::string token = text_or_empty(*m_records.session(), "access_token");
  if (token != refused) return token;  // renewed already, or signed in or out since
  if (token.empty()) return token;
  token = renew(token);
  return token == refused ? std::string() : token;
}

std::string SessionKeeper::renew(const std::string& stale) {
  std::lock_guard lock(m_renewing);
  const auto session = m_records.session();
  std::string current = text_or_empty(*session, "access_token");
  const std::string refresh = text_or_empty(*session, "refresh_token");
  if (current != stale || refresh.empty() || !m_account || m_now() < m_retry_after) return current;

  auto renewed = m_account->renew_session(refresh);
  if (renewed) {
    m_records.replace_session_if(session, std::move(*renewed));
  } else if (renewed.error() == RenewalFailure::refused) {
    // The session has ended on the backend: what the page sees from now on is signed out.
    // Only the renewal that emptied the records tells: those waiting behind it find them empty.
    if (m_records.replace_session_if(session, json::object())) {
      m_records.set_profile(json::object());
      if (m_ended) m_ended();
    }
  } else {
    m_retry_after = m_now() + kRetrySeconds;
  }
  return text_or_empty(*m_records.session(), "access_token");
}

}  // namespace mirelune
