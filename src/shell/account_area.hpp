#pragma once
// The page's account methods and the start-up state. Sign-up, sign-in and reset run on a small
// pool of account threads and report through their result event; sign-out works within the
// call. The area writes the sign-in records; others only read them.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "shell/bridge_dispatch.hpp"

namespace mirelune {

class AccountService;
class EventHub;
class MethodTable;
class SessionKeeper;
class SignInRecords;
class StateSnapshot;

// Said once at start, in the activity log and on standard error, when no credential store
// answered.
inline constexpr const char* kSignInNotRemembered =
    "Geen sleutelbos (Secret Service) gevonden: je aanmelding wordt niet onthouden, dus bij de "
    "volgende start log je opnieuw in.";

// The payload's message of "sessionEnded", and its line in the activity log.
inline constexpr const char* kSessionEnded = "Je sessie is verlopen. Log opnieuw in.";

class AccountArea {
 public:
  // account: null when the account client is unavailable.
  AccountArea(MethodTable& methods, AccountService* account, EventHub& events,
              SignInRecords& sign_in, SessionKeeper& session, const StateSnapshot& snapshot);

  // The state with the sign-in this run holds, or else the stored sign-in restored;
  // {"needs_login": true} when neither, and then the records are left as they were.
  json init_state();
  // The backend ended the session by itself: the log says so and the page is told through
  // "sessionEnded", so that it shows the sign-in at once.
  static void announce_session_ended(EventHub& events);

 private:
  // Beyond the bounded wait a request is answered at once through its own event.
  void queue(const char* event, std::function<void()> work);
  void sign_up_work(const std::string& email, const std::string& password, const std::string& naam);
  void sign_in_work(const std::string& email, const std::string& password);
  void reset_work(const std::string& email);
  void sign_in_as(const json& session);
  void sign_out();
  // The start-up state's answer once signed in: needs_login false and the snapshot.
  json signed_in_state() const;

  AccountService* m_account;
  EventHub& m_events;
  SignInRecords& m_sign_in;
  SessionKeeper& m_session;
  const StateSnapshot& m_snapshot;
  // One restore at a time: two page loads at once would otherwise both spend the one stored
  // refresh token, and the second would find it spent and delete the first one's new token.
  std::mutex m_restoring;
  // A few threads and a bounded wait, however many calls arrive. Last, so that it ends
  // (joining what runs) before anything its tasks use.
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kWaiting = 32;
  BridgePool m_work{kThreads};
};

}  // namespace mirelune
