// The page's account methods: sign-up, sign-in and reset run on the bridge's small pool of
// account threads and report through their result event; sign-out works within the call.
#include "auth/account_service.hpp"
#include "shell/api.hpp"

namespace mirelune {

namespace {

constexpr const char* UNAVAILABLE = "Auth-module niet beschikbaar.";

json failure(std::string message) {
  json payload = json::object();
  payload["ok"] = false;
  payload["error"] = std::move(message);
  return payload;
}

// The account client's own message, or the fallback when its answer has none.
json failure_from(const json& answer, const char* fallback) {
  auto it = answer.is_object() ? answer.find("error") : answer.end();
  if (answer.is_object() && it != answer.end() && it->is_string()) return failure(*it);
  return failure(fallback);
}

bool is_true(const json& answer, const char* key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Takes the session of a successful answer, then the profile: a snapshot built in between
// shows the new session with the earlier profile. A failed fetch leaves an empty profile.
void sign_in_as(Api& api, AccountService& account, const json& session) {
  api.set_session(session);
  json profile;
  auto uid = session.find("user_id");
  if (uid != session.end() && uid->is_string()) profile = account.get_profile(*uid);
  api.set_profile(profile.is_object() ? std::move(profile) : json::object());
}

const json* session_of(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("session");
  return it != answer.end() && it->is_object() && !it->empty() ? &*it : nullptr;
}

void sign_up_work(Api& api, const json& email, const json& password, const json& naam) {
  AccountService* account = api.account();
  if (!account) return api._push("signUpResult", failure(UNAVAILABLE));
  try {
    const json answer = account->sign_up(email, password, naam);
    if (!is_true(answer, "ok"))
      return api._push("signUpResult", failure_from(answer, "Registratie mislukt."));
    if (is_true(answer, "needs_confirmation"))
      return api._push("signUpResult", {{"ok", true}, {"needs_confirmation", true}});
    const json* session = session_of(answer);
    if (!session) return api._push("signUpResult", failure("Registratie mislukt."));
    sign_in_as(api, *account, *session);
    json payload = {{"ok", true}, {"needs_confirmation", false}};
    payload["state"] = api._build_state();
    api._push("signUpResult", std::move(payload));
  } catch (...) {
    api._push("signUpResult", failure("Registratie mislukt."));
  }
}

void sign_in_work(Api& api, const json& email, const json& password) {
  AccountService* account = api.account();
  if (!account) return api._push("signInResult", failure(UNAVAILABLE));
  try {
    const json answer = account->sign_in(email, password);
    const json* session = session_of(answer);
    if (!is_true(answer, "ok") || !session)
      return api._push("signInResult", failure_from(answer, "Inloggen mislukt."));
    sign_in_as(api, *account, *session);
    json payload = {{"ok", true}};
    payload["state"] = api._build_state();
    api._push("signInResult", std::move(payload));
  } catch (...) {
    api._push("signInResult", failure("Inloggen mislukt."));
  }
}

void reset_work(Api& api, const json& email) {
  AccountService* account = api.account();
  if (!account) return api._push("passwordResetResult", failure(UNAVAILABLE));
  try {
    api._push("passwordResetResult", account->request_password_reset(email));
  } catch (...) {
    api._push("passwordResetResult", failure("Er ging iets mis. Probeer het opnieuw."));
  }
}

}  // namespace

void Api::register_account_methods() {
  // The arguments go to the account client as the page sent them: it decides what a
  // non-text value means.
  // Beyond the bounded wait a request is answered at once through its own event.
  auto queue = [this](const char* event, std::function<void()> work) {
    if (!m_account_work.try_post(std::move(work), kAccountWaiting))
      _push(event, failure("Er lopen al te veel aanvragen tegelijk. Probeer het zo opnieuw."));
  };
  m_methods.add("sign_up", [this, queue](std::optional<json> email, std::optional<json> password,
                                         std::optional<json> naam) {
    queue("signUpResult",
          [this, email = email.value_or(nullptr), password = password.value_or(nullptr),
           naam = naam.value_or("")] { sign_up_work(*this, email, password, naam); });
    return json(true);
  });
  m_methods.add("sign_in", [this, queue](std::optional<json> email, std::optional<json> password) {
    queue("signInResult",
          [this, email = email.value_or(nullptr), password = password.value_or(nullptr)] {
            sign_in_work(*this, email, password);
          });
    return json(true);
  });
  m_methods.add("request_password_reset", [this, queue](std::optional<json> email) {
    queue("passwordResetResult",
          [this, email = email.value_or(nullptr)] { reset_work(*this, email); });
    return json(true);
  });
  m_methods.add("sign_out", [this] {
    if (AccountService* account = this->account()) {
      try {
        account->sign_out();
      } catch (...) {
        // The records are emptied all the same.
      }
    }
    set_session(json::object());
    set_profile(json::object());
  });
}

}  // namespace mirelune
