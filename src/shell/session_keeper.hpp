#pragma once
// Keeps the signed-in session usable for a run of any length: its access token is renewed with
// the refresh token shortly before it expires, and once more when the backend refuses it. A
// refresh token is spent by its first use, so one renewal runs at a time, and whoever needs one
// meanwhile (four analysis workers and a re-ask at once) waits for its result instead of
// spending the same token again.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mirelune {

class AccountService;
class SignInRecords;

class SessionKeeper {
 public:
  // This machine's clock in Unix seconds, as the session record's expires_at counts.
  using Clock = std::function<std::int64_t()>;
  // Told once when the backend ends the session by itself (the refresh token refused), not on
  // a sign-out: the page is still showing the signed-in view and has to hear of it.
  using Ended = std::function<void()>;
  // account: null when the account client is unavailable (nothing is ever renewed).
  SessionKeeper(SignInRecords& records, AccountService* account, Clock now_seconds = nullptr,
                Ended ended = nullptr);

  // The access token to send now, renewed first when it expires soon; "" when signed out.
  std::string access_token();
  // The backend refused `refused`: the token to try once more with, or "" when there is none
  // (signed out, the renewal failed, or the session has ended and the user is signed out).
  std::string after_refusal(const std::string& refused);

 private:
  // Renews unless the token is no longer `stale` (renewed, or signed in or out, meanwhile) or a
  // renewal failed a moment ago. Answers the access token held afterwards.
  std::string renew(const std::string& stale);

  SignInRecords& m_records;
  AccountService* m_account;
  Clock m_now;
  Ended m_ended;
  // Held around one renewal, backend request included: the callers behind it want its result.
  std::mutex m_renewing;
  // No new attempt before this time after one failed (guarded by m_renewing): those waiting
  // take its failure, and a backend that does not answer is not asked once per photo.
  std::int64_t m_retry_after = 0;
};

}  // namespace mirelune
