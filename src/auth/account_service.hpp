#pragma once
// What the bridge needs of the account client. One object shared by every thread without a lock.
// Results are JSON values shaped exactly as the bridge passes them on.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace mirelune {

class AccountService {
 public:
  virtual ~AccountService() = default;

  // Arguments arrive as the page sent them (may be null or another type: that is a failure).
  // {"ok":true,"needs_confirmation":false,"session":{...}} | {"ok":true,"needs_confirmation":true}
  // | {"ok":false,"error":msg}
  virtual json sign_up(const json& email, const json& password, const json& naam) = 0;
  // {"ok":true,"session":{...}} | {"ok":false,"error":msg}
  virtual json sign_in(const json& email, const json& password) = 0;
  // {"ok":true} | {"ok":false,"error":msg}
  virtual json request_password_reset(const json& email) = 0;
  // Session record {"access_token","refresh_token","user_id","email"} or null.
  virtual json restore_session() = 0;
  virtual void sign_out() = 0;
  // Profile record {"naam","email"} or null.
  virtual json get_profile(const std::string& user_id) = 0;
  virtual void clear_session() = 0;
  // Whether the backend runs on this machine (its address is a loopback one).
  virtual bool backend_on_this_machine() const { return false; }
  // The function's answer object as parsed, or {"ok":false,"reason":"network_error","error":...}.
  virtual json classify_photo(std::string_view image_bytes, const std::string& media_type,
                              const std::string& prompt_text, const std::string& access_token) = 0;
};

}  // namespace mirelune
