/*
 * Carries out the page's sign-up, sign-in, reset and sign-out calls through the account client and
 * keeps the shared session and profile records in step with the answers. The first three are
 * queued and return true at once, so true says nothing about success: the outcome arrives later as
 * an event. A sign-up or sign-in that yields a session writes the records first and builds its
 * snapshot afterwards, so the page receives the new sign-in. A page load goes through init_state,
 * which reuses the session held or restores the stored one under a lock.
 */
#include "shell/account_area.hpp"

#include "auth/account_service.hpp"
#include "common/event_hub.hpp"
#include "common/refusal.hpp"
#include "shell/method_table.hpp"
#include "shell/session_keeper.hpp"
#include "shell/sign_in_records.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {

namespace {

constexpr const char* UNAVAILABLE = "Auth-module niet beschikbaar.";

json failure(std::string message) {
  return refusal_result(Refusal(std::move(message)));
}

// The account client's own message, or the fallback when its answer has none.
json failure_from(const json& answer, const char* fallback) {
  const std::string* error = text_member(answer, "error");
  return failure(error ? *error : std::string(fallback));
}

// Only a real boolean true counts: a missing key, the text "true" or the number 1 all give false.
bool is_true(const json& answer, const char* key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into answer, so it is good only while answer lives. An empty object counts as
// no session, just like a missing one.
const json* session_of(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("session");
  return it != answer.end() && it->is_object() && !it->empty() ? &*it : nullptr;
}

}  // namespace

AccountArea::AccountArea(MethodTable& methods, AccountService* account, EventHub& events,
                         SignInRecords& sign_in, SessionKeeper& session,
                         const StateSnapshot& snapshot)
    : m_account(account),
      m_events(events),
      m_sign_in(sign_in),
      m_session(session),
      m_snapshot(snapshot) {
  if (m_account && !m_account->remembers_sign_in()) m_events.log(kSignInNotRemembered, "info");
  methods.add("sign_up", [this](const std::string& email, const std::string& password,
                                const std::optional<std::string>& naam) {
    // The arguments are copied into the task, since these references may be gone by the time an
    // account thread runs it. A missing naam becomes the empty text.
    queue("signUpResult", [this, email, password, naam = naam.value_or("")] {
      sign_up_work(email, password, naam);
    });
    return true;
  });
  methods.add("sign_in", [this](const std::string& email, const std::string& password) {
    queue("signInResult", [this, email, password] { sign_in_work(email, password); });
    return true;
  });
  methods.add("request_password_reset", [this](const std::string& email) {
    queue("passwordResetResult", [this, email] { reset_work(email); });
    return true;
  });
  methods.add("sign_out", [this] { sign_out(); });
  methods.add("get_init_state", [this] { return init_state(); });
}

void AccountArea::queue(const char* event, std::function<void()> work) {
  // The method still returns true after a refusal here, so the page learns of it only through the
  // event.
  if (!m_work.try_post(std::move(work), kWaiting))
    m_events.push(event,
                  failure("Er lopen al te veel aanvragen tegelijk. Probeer het zo opnieuw."));
}

// Takes the session of a successful answer, then the profile: a snapshot built in between
// shows the new session with the earlier profile. A failed fetch leaves an empty profile.
void AccountArea::sign_in_as(const json& session) {
  m_sign_in.set_session(session);
  json profile;
  auto uid = session.find("user_id");
  // Without a textual user_id no profile is fetched: profile stays null and is stored as an empty
  // object below.
  if (uid != session.end() && uid->is_string()) profile = m_account->get_profile(*uid);
  m_sign_in.set_profile(profile.is_object() ? std::move(profile) : json::object());
}

void AccountArea::sign_up_work(const std::string& email, const std::string& password,
                               const std::string& naam) {
  if (!m_account) return m_events.push("signUpResult", failure(UNAVAILABLE));
  try {
    const json answer = m_account->sign_up(email, password, naam);
    if (!is_true(answer, "ok"))
      return m_events.push("signUpResult", failure_from(answer, "Registratie mislukt."));
    // Tested before the session: an account awaiting confirmation is a success that signs no one
    // in and leaves the records alone.
    if (is_true(answer, "needs_confirmation"))
      return m_events.push("signUpResult", {{"ok", true}, {"needs_confirmation", true}});
    const json* session = session_of(answer);
    if (!session) return m_events.push("signUpResult", failure("Registratie mislukt."));
    sign_in_as(*session);
    json payload = {{"ok", true}, {"needs_confirmation", false}};
    payload["state"] = m_snapshot.build();
    m_events.push("signUpResult", std::move(payload));
  } catch (...) {
    m_events.push("signUpResult", failure("Registratie mislukt."));
  }
}

void AccountArea::sign_in_work(const std::string& email, const std::string& password) {
  if (!m_account) return m_events.push("signInResult", failure(UNAVAILABLE));
  try {
    const json answer = m_account->sign_in(email, password);
    const json* session = session_of(answer);
    // Both are required: an answer with ok true but no session is reported as a failure, with the
    // client's error text if it has one.
    if (!is_true(answer, "ok") || !session)
      return m_events.push("signInResult", failure_from(answer, "Inloggen mislukt."));
    sign_in_as(*session);
    json payload = {{"ok", true}};
    payload["state"] = m_snapshot.build();
    m_events.push("signInResult", std::move(payload));
  } catch (...) {
    m_events.push("signInResult", failure("Inloggen mislukt."));
  }
}

void AccountArea::reset_work(const std::string& email) {
  if (!m_account) return m_events.push("passwordResetResult", failure(UNAVAILABLE));
  try {
    m_events.push("passwordResetResult", m_account->request_password_reset(email));
  } catch (...) {
    m_events.push("passwordResetResult", failure("Er ging iets mis. Probeer het opnieuw."));
  }
}

void AccountArea::sign_out() {
  if (m_account) {
    try {
      // The server ends the session only for a token it still accepts.
      (void)m_session.access_token();
      m_account->sign_out();
    } catch (...) {
      // The records are emptied all the same.
    }
  }
  m_sign_in.set_session(json::object());
  m_sign_in.set_profile(json::object());
}

// Static, as Api calls it from the session keeper's callback, which is set up before any area
// exists.
void AccountArea::announce_session_ended(EventHub& events) {
  events.log(kSessionEnded, "info");
  events.push("sessionEnded", {{"message", kSessionEnded}});
}

json AccountArea::signed_in_state() const {
  json out = json::object();
  out["needs_login"] = false;
  json state = m_snapshot.build();
  // The snapshot's members are laid beside needs_login at the top level, not nested under "state"
  // as in the result events.
  for (auto& [key, value] : state.items()) out[key] = std::move(value);
  return out;
}

json AccountArea::init_state() {
  json needs_login = {{"needs_login", true}};
  if (!m_account) return needs_login;
  try {
    // A reload keeps the sign-in of this run, with or without a credential store.
    std::lock_guard lock(m_restoring);
    // A second page load that waited for the lock finds the first one's session here and skips the
    // restore.
    if (!m_sign_in.session()->empty()) return signed_in_state();
    json s = m_account->restore_session();
    if (!s.is_object() || s.empty()) return needs_login;
    auto uid = s.find("user_id");
    if (uid == s.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty())
      return needs_login;
    json p = m_account->get_profile(uid->get<std::string>());
    // Unlike sign_in_as, a restore needs a non-empty profile. The records are written only after
    // both fetches succeed, so the exits before that leave them untouched.
    if (!p.is_object() || p.empty()) return needs_login;
    m_sign_in.set_session(std::move(s));
    m_sign_in.set_profile(std::move(p));
    return signed_in_state();
  } catch (...) {
    return needs_login;
  }
}

}  // namespace mirelune
