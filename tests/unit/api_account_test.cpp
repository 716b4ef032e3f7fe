// The page's account methods against a scripted account client.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api_access.hpp"
#include "null_account.hpp"
#include "shell/account_area.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs the account methods of a real Api object against scripted clients and checks both the
// immediate return value and the event that follows. A test first sets the answers the client will
// give, then goes through Fixture::call, which returns true at once for a request, and collects
// the outcome with Fixture::next, because the client is asked on a background thread. What the Api
// kept is read back through ApiTestAccess, so session and profile are checked apart from what the
// event reported. Answers have to be in place before the call, as the background thread reads them
// from then on.
class ScriptedAccount : public testing::NullAccount {
 public:
  json sign_up_answer, sign_in_answer, reset_answer, profile_answer;
  bool throw_on_sign_out = false;
  // Guards the recorded arguments below, which the client methods append to while called from a
  // background thread.
  std::mutex mutex;
  std::vector<json> sign_up_args;
  std::vector<std::string> profile_asked;
  int sign_outs = 0;

  json sign_up(const json& e, const json& p, const json& n) override {
    std::lock_guard lock(mutex);
    sign_up_args.push_back({e, p, n});
    return sign_up_answer;
  }
  json sign_in(const json&, const json&) override { return sign_in_answer; }
  json request_password_reset(const json&) override { return reset_answer; }
  void sign_out() override {
    // Counted before the throw, so a sign-out that fails still shows that the client was asked.
    ++sign_outs;
    if (throw_on_sign_out) throw std::runtime_error("geen netwerk");
  }
  json get_profile(const std::string& user_id) override {
    std::lock_guard lock(mutex);
    profile_asked.push_back(user_id);
    return profile_answer;
  }
};

// The tests rely on this address being lower case and different from the one in the scripted
// profile: that is how they tell which source the shown address came from.
const json kSession = {{"access_token", "acc"},
                       {"refresh_token", "ref"},
                       {"user_id", "u-7"},
                       {"email", "anna@example.nl"}};

struct Fixture {
  // Declared before the Api so that it is destroyed after it; the Api's files live in this folder.
  TempDir dir;
  std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
  std::unique_ptr<Api> api;

  explicit Fixture(bool with_account = true) {
    AppPaths paths =
        compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
    api = std::make_unique<Api>(ApiDeps{paths, with_account ? account : nullptr, nullptr,
                                        mirelune::testing::system_disk_environment()});
  }

  json call(std::string_view method, json args = json::array()) {
    // A refused call fails the test here and yields a null json, so this helper is for calls that
    // should be accepted. Tests of refusals use api->call directly.
    auto r = api->call(method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }

  // The payload of the next event of that name, waiting for the background thread.
  json next(const std::string& name) {
    // Polling takes events off the queue. Those with another name, and those behind the match in
    // the same poll, are dropped, so a test has to ask for its events in the order they arrive.
    // After five seconds the failure is recorded and null returned.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : testing::poll(*api))
        if (e["event"] == name) return e["data"];
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no " << name;
    return nullptr;
  }
};

// Sign-ins that hang until released, counting how many run at once.
class HangingAccount : public testing::NullAccount {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0;
  json sign_in(const json&, const json&) override {
    // A unique_lock is needed because the wait gives up the mutex while the thread hangs;
    // otherwise a second sign-in could not get in to be counted.
    std::unique_lock lock(mutex);
    // Counted before the wait, so overlapping calls are seen together: two hanging sign-ins take
    // running to 1 and then 2, and most stays 2 after both have left.
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return released; });
    --running;
    return json{{"ok", false}, {"error", "Onjuist wachtwoord."}};
  }
};

TEST(ApiAccountConcurrency, ManySignInsRunOnAFewThreadsAndEachIsAnswered) {
  TempDir dir;
  auto account = std::make_shared<HangingAccount>();
  AppPaths paths =
      compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
  // Declared after the folder and the client, so it is destroyed before them.
  Api api(ApiDeps{paths, account, nullptr, mirelune::testing::system_disk_environment()});
  constexpr int kCalls = 300;
  // Every call returns true although the client hangs, including those that will be turned down:
  // the refusal also travels as an event, not as the return value.
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(api.call("sign_in", json::array({"a", "b"})), true);
  // Those beyond the wait are answered at once; the rest once the backend answers.
  int busy = 0, answered = 0;
  // Nothing has been released yet, so no sign-in can have finished and this poll can hold only
  // refusals. Releasing first would mix in real answers.
  for (const auto& e : testing::poll(api))
    if (e["data"]["error"] == "Er lopen al te veel aanvragen tegelijk. Probeer het zo opnieuw.")
      ++busy;
  EXPECT_GT(busy, 0);
  {
    // Set under the mutex, so a thread that has just found the flag false cannot miss the
    // notification that follows. Sign-ins that start later see the flag and do not wait.
    std::lock_guard lock(account->mutex);
    account->released = true;
  }
  account->cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stops when the two counts add up to all calls: with 250 refused, 50 answers are still awaited.
  // The deadline turns a lost answer into a failed comparison below instead of an endless loop.
  while (busy + answered < kCalls && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : testing::poll(api)) {
      EXPECT_EQ(e["event"], "signInResult");
      EXPECT_EQ(e["data"]["error"], "Onjuist wachtwoord.");
      ++answered;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(busy + answered, kCalls);
  std::lock_guard lock(account->mutex);
  EXPECT_LE(account->most, 2);
}

TEST(ApiAccount, UnavailableAccountClientAnswersEachRequestThroughItsEvent) {
  Fixture f(/*with_account=*/false);
  const json unavailable = {{"ok", false}, {"error", "Auth-module niet beschikbaar."}};
  // Without a client the request is still accepted with true; the failure takes the same route as
  // an ordinary answer, so the page needs no second way to handle it.
  EXPECT_EQ(f.call("sign_up", {"a@b.nl", "geheim"}), json(true));
  EXPECT_EQ(f.next("signUpResult"), unavailable);
  EXPECT_EQ(f.call("sign_in", {"a@b.nl", "geheim"}), json(true));
  EXPECT_EQ(f.next("signInResult"), unavailable);
  EXPECT_EQ(f.call("request_password_reset", {"a@b.nl"}), json(true));
  EXPECT_EQ(f.next("passwordResetResult"), unavailable);

  // Planted directly, since no sign-in can succeed without a client. Signing out must still empty
  // both records, and empty means an empty object, not null.
  ApiTestAccess::sign_in(*f.api).set_session(kSession);
  EXPECT_TRUE(f.call("sign_out").is_null());
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).session(), json::object());
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).profile(), json::object());
}

// Without a credential store the user hears at start that the sign-in lasts for this run only.
TEST(ApiAccount, WithoutACredentialStoreTheLogSaysSoOnce) {
  class Forgetful : public testing::NullAccount {
   public:
    bool remembers_sign_in() const override { return false; }
  };
  TempDir dir;
  const AppPaths paths =
      compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
  Api forgetful(ApiDeps{paths, std::make_shared<Forgetful>(), nullptr,
                        mirelune::testing::system_disk_environment()});
  // Comparing the whole log proves that the line is there once and alone. The explicit json::array
  // calls matter: a plain braced list of pairs that start with a text would become a JSON object.
  EXPECT_EQ(forgetful.call("get_log", json::array()).value(),
            json::array({json::array({kSignInNotRemembered, "info"})}));
  // With a store, or without accounts at all, there is nothing to say.
  Api keeping(ApiDeps{paths, std::make_shared<testing::NullAccount>(), nullptr,
                      mirelune::testing::system_disk_environment()});
  EXPECT_EQ(keeping.call("get_log", json::array()).value(), json::array());
  Api without(ApiDeps{paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});
  EXPECT_EQ(without.call("get_log", json::array()).value(), json::array());
}

TEST(ApiAccount, SignInWhoseProfileFetchFailsShowsTheSessionsAddress) {
  Fixture f;
  f.account->sign_in_answer = {{"ok", true}, {"session", kSession}};
  // A null profile stands for the failed fetch. The sign-in must still succeed, with the profile
  // record left an empty object.
  f.account->profile_answer = nullptr;
  f.call("sign_in", {"Anna@Example.nl ", "pw"});
  const json payload = f.next("signInResult");
  EXPECT_EQ(payload.value("ok", false), true);
  ASSERT_TRUE(payload.contains("state"));
  EXPECT_EQ(payload["state"]["api_configured"], true);
  // The typed address has capitals and a trailing space, so this value can only have come from the
  // session.
  EXPECT_EQ(payload["state"]["email"], "anna@example.nl");
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).session(), kSession);
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).profile(), json::object());
  EXPECT_EQ(f.account->profile_asked, std::vector<std::string>{"u-7"});
  EXPECT_EQ(ApiTestAccess::sign_in(*f.api).access_token(), "acc");
}

TEST(ApiAccount, SignUpWithSessionTakesTheProfilesAddress) {
  Fixture f;
  f.account->sign_up_answer = {{"ok", true}, {"needs_confirmation", false}, {"session", kSession}};
  // This address differs from the session's on purpose: when a profile is available, its address
  // wins in the snapshot.
  f.account->profile_answer = {{"naam", "Anna"}, {"email", "profiel@example.nl"}};
  f.call("sign_up", {"anna@example.nl", "pw"});  // no naam: the empty text
  const json payload = f.next("signUpResult");
  EXPECT_EQ(payload["ok"], true);
  EXPECT_EQ(payload["needs_confirmation"], false);
  EXPECT_EQ(payload["state"]["email"], "profiel@example.nl");
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).profile(), f.account->profile_answer);
  std::lock_guard lock(f.account->mutex);
  EXPECT_EQ(f.account->sign_up_args.at(0), json({"anna@example.nl", "pw", ""}));
}

TEST(ApiAccount, SignUpPendingConfirmationChangesNoState) {
  Fixture f;
  f.account->sign_up_answer = {{"ok", true}, {"needs_confirmation", true}};
  f.call("sign_up", {"anna@example.nl", "pw", "Anna"});
  // The whole payload is compared, so this also proves that no "state" is sent along when there is
  // no session yet.
  EXPECT_EQ(f.next("signUpResult"), json({{"ok", true}, {"needs_confirmation", true}}));
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).session(), json::object());
  EXPECT_EQ(f.call("get_state")["api_configured"], false);
  EXPECT_TRUE(f.account->profile_asked.empty());
}

TEST(ApiAccount, FailuresCarryTheClientsMessageOrTheFallback) {
  // Here answer is what the client returns and payload the exact event data expected. A null
  // answer, a missing message and an "ok" that is the text "yes" instead of the boolean true all
  // end in the method's own fallback message.
  struct Case {
    const char* method;
    const char* event;
    json answer;
    json payload;
  } cases[] = {
      {"sign_up",
       "signUpResult",
       {{"ok", false}, {"error", "Wachtwoord is te kort (minimaal 6 tekens)."}},
       {{"ok", false}, {"error", "Wachtwoord is te kort (minimaal 6 tekens)."}}},
      {"sign_up",
       "signUpResult",
       {{"ok", false}},
       {{"ok", false}, {"error", "Registratie mislukt."}}},
      {"sign_up", "signUpResult", nullptr, {{"ok", false}, {"error", "Registratie mislukt."}}},
      {"sign_in",
       "signInResult",
       {{"ok", false}, {"error", "E-mailadres of wachtwoord onjuist."}},
       {{"ok", false}, {"error", "E-mailadres of wachtwoord onjuist."}}},
      {"sign_in", "signInResult", {{"ok", "yes"}}, {{"ok", false}, {"error", "Inloggen mislukt."}}},
      {"request_password_reset", "passwordResetResult", {{"ok", true}}, {{"ok", true}}},
      {"request_password_reset",
       "passwordResetResult",
       {{"ok", false}, {"error", "Er ging iets mis. Probeer het opnieuw."}},
       {{"ok", false}, {"error", "Er ging iets mis. Probeer het opnieuw."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.answer.dump());
    Fixture f;
    ApiTestAccess::sign_in(*f.api).set_session(kSession);  // an earlier sign-in stays
    // The same answer goes to all three requests; the method under test decides which one is read.
    f.account->sign_up_answer = f.account->sign_in_answer = f.account->reset_answer = c.answer;
    // The reset request needs just the address, but gets the password too: a surplus argument is
    // no reason for refusal.
    EXPECT_EQ(f.call(c.method, {"a@b.nl", "pw"}), json(true));
    EXPECT_EQ(f.next(c.event), c.payload);
    EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).session(), kSession);
  }
}

TEST(ApiAccount, ArgumentsAreTextAndAWrongOneIsRefusedBeforeTheClientIsAsked) {
  Fixture f;
  struct Case {
    const char* method;
    json args;
    const char* message;
  };
  // Messages count arguments from 1, so a null at index 0 is reported as "Argument 1". A missing
  // argument has a wording of its own, apart from one of the wrong type.
  const Case cases[] = {
      {"sign_up", json::array({nullptr, "pw"}), "sign_up: Argument 1 moet tekst zijn, niet null"},
      {"sign_up", json::array({"a@b.nl", 5}),
       "sign_up: Argument 2 moet tekst zijn, niet een getal"},
      {"sign_up", json::array({"a@b.nl", "pw", json::object()}),
       "sign_up: Argument 3 moet tekst zijn, niet een object"},
      {"sign_in", json::array({"a@b.nl"}), "sign_in: Argument 2 ontbreekt"},
      {"request_password_reset", json::array({true}),
       "request_password_reset: Argument 1 moet tekst zijn, niet een boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = f.api->call(c.method, c.args);
    // An assertion that ends the test, because error() may only be read when the result holds no
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  // The one call that was accepted is the only one the client sees; a missing or null name is
  // the empty text.
  f.account->sign_up_answer = {{"ok", true}, {"needs_confirmation", true}};
  EXPECT_EQ(f.call("sign_up", {"a@b.nl", "pw", nullptr}), json(true));
  // Waiting for the event ensures that the client has been called before its recorded arguments
  // are compared.
  f.next("signUpResult");
  std::lock_guard lock(f.account->mutex);
  EXPECT_EQ(f.account->sign_up_args, std::vector<json>({json({"a@b.nl", "pw", ""})}));
}

TEST(ApiAccount, SignOutEmptiesBothRecordsEvenWhenTheClientFails) {
  Fixture f;
  f.account->throw_on_sign_out = true;
  ApiTestAccess::sign_in(*f.api).set_session(kSession);
  ApiTestAccess::sign_in(*f.api).set_profile({{"naam", "Anna"}, {"email", "anna@example.nl"}});
  // The client's exception must stay inside the Api: the caller gets the ordinary null answer and
  // the records are emptied all the same.
  EXPECT_TRUE(f.call("sign_out").is_null());
  EXPECT_EQ(f.account->sign_outs, 1);
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).session(), json::object());
  EXPECT_EQ(*ApiTestAccess::sign_in(*f.api).profile(), json::object());
  EXPECT_TRUE(testing::poll(*f.api).empty()) << "sign-out pushes nothing";
}

}  // namespace
}  // namespace mirelune
