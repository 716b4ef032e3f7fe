// Renewing the access token: when, how often under contention, and what a failed renewal leaves.
#include "shell/session_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "null_account.hpp"
#include "shell/sign_in_records.hpp"

namespace mirelune {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

json session(const std::string& access, const std::string& refresh, std::int64_t expires_in,
             std::int64_t expires_at) {
  json s = {{"access_token", access}, {"refresh_token", refresh}, {"user_id", "u-1"}};
  if (expires_in) {
    s["expires_in"] = expires_in;
    s["expires_at"] = expires_at;
  }
  return s;
}

// Signed in with a token that has just expired.
void sign_in_expired(SignInRecords& records) {
  records.set_session(session("acc-1", "ref-1", 3600, kNow - 1));
  records.set_profile(json{{"naam", "An"}});
}

// Renewals answered from a script; `hold` keeps each one waiting until release().
class RenewingAccount : public testing::NullAccount {
 public:
  std::expected<json, RenewalFailure> outcome = session("acc-2", "ref-2", 3600, kNow + 3600);
  std::function<void()> during;  // runs inside each renewal
  bool hold = false;

  std::expected<json, RenewalFailure> renew_session(const std::string& refresh) override {
    std::unique_lock lock(m_mutex);
    asked.push_back(refresh);
    m_entered = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !hold; });
    if (during) during();
    return outcome;
  }
  void wait_until_renewing() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_entered; });
  }
  void release() {
    {
      std::lock_guard lock(m_mutex);
      hold = false;
    }
    m_cv.notify_all();
  }
  std::vector<std::string> asked;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_entered = false;
};

TEST(SessionKeeper, RenewsShortlyBeforeTheTokenExpires) {
  struct Case {
    const char* name;
    json held;
    bool renewed;
  } cases[] = {
      {"an hour token with 61 s left", session("acc-1", "ref-1", 3600, kNow + 61), false},
      {"an hour token with 60 s left", session("acc-1", "ref-1", 3600, kNow + 60), true},
      {"an expired one", session("acc-1", "ref-1", 3600, kNow - 5), true},
      {"a 2 s token, fresh", session("acc-1", "ref-1", 2, kNow + 2), false},
      {"a 2 s token at half time", session("acc-1", "ref-1", 2, kNow + 1), true},
      {"no lifetime known", session("acc-1", "ref-1", 0, 0), false},
      {"signed out", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRecords records;
    records.set_session(c.held);
    RenewingAccount account;
    SessionKeeper keeper(records, &account, [] { return kNow; });
    const std::string before = text_or_empty(c.held, "access_token");
    EXPECT_EQ(keeper.access_token(), c.renewed ? "acc-2" : before);
    EXPECT_EQ(account.asked.size(), c.renewed ? 1u : 0u);
    EXPECT_EQ(records.access_token(), c.renewed ? "acc-2" : before);
  }
}

// Refresh tokens are single-use: whoever needs a renewal while one is out waits for its result,
// whether it renewed, failed for now, or found the session ended; nobody spends the token again.
TEST(SessionKeeperConcurrency, OneRenewalForEveryoneWhoNeedsIt) {
  struct Case {
    const char* name;
    std::expected<json, RenewalFailure> outcome;
    const char* after_refusal;  // what each refused request gets to try again with
    const char* access_token;   // what each new request sends
  } cases[] = {
      {"renewed", session("acc-2", "ref-2", 3600, kNow + 3600), "acc-2", "acc-2"},
      {"not reachable", std::unexpected(RenewalFailure::unreachable), "", "acc-1"},
      {"session ended", std::unexpected(RenewalFailure::refused), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRecords records;
    sign_in_expired(records);
    RenewingAccount account;
    account.outcome = c.outcome;
    account.hold = true;
    std::int64_t now = kNow;
    std::atomic<int> ended_told{0};
    SessionKeeper keeper(
        records, &account, [&now] { return now; }, [&] { ++ended_told; });

    std::string first;
    std::thread renewing([&] { first = keeper.after_refusal("acc-1"); });
    account.wait_until_renewing();
    // Four more: two refused requests and two new ones, as the analysis workers and a re-ask.
    std::vector<std::string> got(4);
    std::vector<std::thread> others;
    for (int i = 0; i < 4; ++i)
      others.emplace_back(
          [&, i] { got[i] = i % 2 ? keeper.after_refusal("acc-1") : keeper.access_token(); });
    account.release();
    renewing.join();
    for (auto& t : others) t.join();

    EXPECT_EQ(account.asked, std::vector<std::string>{"ref-1"});
    EXPECT_EQ(first, c.after_refusal);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], i % 2 ? c.after_refusal : c.access_token) << i;
    const bool ended = !c.outcome && c.outcome.error() == RenewalFailure::refused;
    EXPECT_EQ(records.profile()->empty(), ended);
    // Five callers saw the session end; the page hears of it once.
    EXPECT_EQ(ended_told.load(), ended ? 1 : 0);
    // A backend that did not answer is asked again a little later, not once per photo.
    if (!c.outcome && c.outcome.error() == RenewalFailure::unreachable) {
      now += 9;
      EXPECT_EQ(keeper.access_token(), "acc-1");
      EXPECT_EQ(account.asked.size(), 1u);
      now += 1;
      EXPECT_EQ(keeper.access_token(), "acc-1");
      EXPECT_EQ(account.asked.size(), 2u);
    }
  }
}

// A sign-in or sign-out while a renewal is out is the user's last word.
TEST(SessionKeeper, ARenewalNeverUndoesASignInOrSignOut) {
  const json other = session("acc-9", "ref-9", 3600, kNow + 3600);
  struct Case {
    const char* name;
    json meanwhile;
    std::expected<json, RenewalFailure> outcome;
  } cases[] = {
      {"signed in, renewed", other, session("acc-2", "ref-2", 3600, kNow + 3600)},
      {"signed in, refused", other, std::unexpected(RenewalFailure::refused)},
      {"signed out, renewed", json::object(), session("acc-2", "ref-2", 3600, kNow + 3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRecords records;
    sign_in_expired(records);
    RenewingAccount account;
    account.outcome = c.outcome;
    account.during = [&] {
      records.set_session(c.meanwhile);
      records.set_profile(json{{"naam", "Bo"}});
    };
    int ended_told = 0;
    SessionKeeper keeper(
        records, &account, [] { return kNow; }, [&] { ++ended_told; });
    EXPECT_EQ(keeper.access_token(), text_or_empty(c.meanwhile, "access_token"));
    // The session the refusal was about is gone already: nothing ended by itself.
    EXPECT_EQ(ended_told, 0);
    EXPECT_EQ(*records.session(), c.meanwhile);
    EXPECT_EQ(*records.profile(), json({{"naam", "Bo"}}));
  }
}

TEST(SessionKeeper, WithoutAnAccountClientNothingIsRenewed) {
  SignInRecords records;
  sign_in_expired(records);
  SessionKeeper keeper(records, nullptr, [] { return kNow; });
  EXPECT_EQ(keeper.access_token(), "acc-1");
  EXPECT_EQ(keeper.after_refusal("acc-1"), "");
}

}  // namespace
}  // namespace mirelune
