#pragma once
// What the bridge needs of the account client. One object shared by every thread.
// Results are JSON values shaped exactly as the bridge passes them on.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace mirelune {

// Why renewing a session brought no new one.
enum class RenewalFailure {
  unreachable,  // no answer, or a passing fault of the service: the session may still renew later
  refused,      // the service refused the refresh token: the session has ended
  superseded,   // another session was applied, or the user signed out, while it was under way
};

class AccountService {
 public:
  virtual ~AccountService() = default;

  // The bridge hands in text; any other value (null, a number) is answered as a failure.
  // {"ok":true,"needs_confirmation":false,"session":{...}} | {"ok":true,"needs_confirmation":true}
  // | {"ok":false,"error":msg}
  virtual json sign_up(const json& email, const json& password, const json& naam) = 0;
  // {"ok":true,"session":{...}} | {"ok":false,"error":msg}
  virtual json sign_in(const json& email, const json& password) = 0;
  // {"ok":true} | {"ok":false,"error":msg}
  virtual json request_password_reset(const json& email) = 0;
  // Session record {"access_token","refresh_token","user_id","email","expires_in","expires_at"}
  // or null. expires_at is this machine's clock (Unix seconds) when the access token expires,
  // counted from the moment the answer came; both are absent when the service gave no lifetime.
  virtual json restore_session() = 0;
  // A new session record for the session applied last, from its refresh token (which the
  // service then no longer accepts); the new refresh token is stored as at sign-in.
  virtual std::expected<json, RenewalFailure> renew_session(const std::string& refresh_token) = 0;
  virtual void sign_out() = 0;
  // Profile record {"naam","email"} or null.
  virtual json get_profile(const std::string& user_id) = 0;
  virtual void clear_session() = 0;
  // Whether the backend runs on this machine (its address is a loopback one).
  virtual bool backend_on_this_machine() const { return false; }
  // Whether a sign-in outlasts this run: false without a credential store.
  virtual bool remembers_sign_in() const = 0;
  // The function's answer object as parsed, or {"ok":false,"reason":"network_error","error":
  // Dutch text,"cause":its name in the table of call failures}; the cause "unauthorized" says
  // that the access token was refused (expired, or not a session's). `abandon` is asked while
  // the call is under way; true ends it at once, with the cause "cancelled".
  virtual json classify_photo(std::string_view image_bytes, const std::string& media_type,
                              const std::string& prompt_text, const std::string& access_token,
                              const std::function<bool()>& abandon = {}) = 0;
};

}  // namespace mirelune
