// The account client against a scripted loopback server: what goes on the wire, and how every
// kind of answer is read.
#include <gtest/gtest.h>

#include "auth/account_client.hpp"
#include "fake_backend.hpp"
#include "platform/credential_store.hpp"

namespace mirelune {
namespace {

using testing::FakeBackend;

// Client passes this to validate_backend_config and dereferences the result, so the key must be
// one that check accepts. Tests expect it in the apikey header, and as bearer where no session's
// access token is in use.
const std::string kKey = "sb_publishable_test_key_0123456789abcdefghijkl";
// This machine's clock for the client; the service's own expires_at in session_body is far off.
constexpr std::int64_t kNow = 1'700'000'000;

// Body of a granted token request. Its expires_at of 1999999999 differs from kNow + 3600 =
// 1700003600, so an expected 1700003600 shows the client worked out the expiry from its own clock.
// The user is the same whatever address signs in.
std::string session_body(const std::string& access, const std::string& refresh) {
  return json{{"access_token", access},   {"token_type", "bearer"},
              {"expires_in", 3600},       {"expires_at", 1999999999},
              {"refresh_token", refresh}, {"user", {{"id", "u-1"}, {"email", "anna@example.nl"}}}}
      .dump();
}

// Keeps the credential store next to the client that uses it, so that a test can plant a token
// behind the client's back or look at what it left there. The backend's url is read once, at
// construction; the client does not own the backend.
struct Client {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<AccountClient> client;

  // With with_store false the client gets a null store, while the store member still exists;
  // stored() then looks into a store the client knows nothing of.
  explicit Client(const FakeBackend& backend, bool with_store = true) {
    auto config =
        validate_backend_config({backend.url(), kKey, "https://example.nl/reset-wachtwoord.html"});
    client =
        std::make_unique<AccountClient>(*config, with_store ? store : nullptr,
                                        AccountClientOptions{.now_seconds = [] { return kNow; }});
  }
  std::string stored() {
    auto v = store->load("Mirelune", "refresh_token");
    return v && *v ? **v : std::string("<none>");
  }
};

// The rows show what a match needs: "too short" alone falls through to the general message, and so
// does a text with "Password" but no shortness in it. A text that fits two rows, bad credentials
// and an unconfirmed address, gets the message about confirming.
TEST(AuthErrorTranslation, FirstMatchingRowWins) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Email not confirmed",
       "Bevestig eerst je e-mailadres via de link die we je gestuurd hebben."},
      {"Invalid login credentials", "E-mailadres of wachtwoord onjuist."},
      {"INVALID LOGIN CREDENTIALS", "E-mailadres of wachtwoord onjuist."},
      {"iNvAlId LoGiN cReDeNtIaLs!", "E-mailadres of wachtwoord onjuist."},
      {"invalid login credentials; email not confirmed",
       "Bevestig eerst je e-mailadres via de link die we je gestuurd hebben."},
      {"User already registered", "Dit e-mailadres heeft al een account. Probeer in te loggen."},
      {"A user with this email address already exists",
       "Dit e-mailadres heeft al een account. Probeer in te loggen."},
      {"user already_exists", "Dit e-mailadres heeft al een account. Probeer in te loggen."},
      {"Password should be at least 6 characters.", "Wachtwoord is te kort (minimaal 6 tekens)."},
      {"password too short", "Wachtwoord is te kort (minimaal 6 tekens)."},
      {"PASSWORD IS SHORT", "Wachtwoord is te kort (minimaal 6 tekens)."},
      {"too short", "Er ging iets mis. Probeer het opnieuw."},
      {"Request rate limit reached",
       "Te veel pogingen achter elkaar. Wacht even en probeer het dan opnieuw."},
      {"email rate limit exceeded",
       "Te veel pogingen achter elkaar. Wacht even en probeer het dan opnieuw."},
      {"For security purposes, you can only request this after 42 seconds.",
       "Te veel pogingen achter elkaar. Wacht even en probeer het dan opnieuw."},
      {"Password cannot be longer than 72 characters", "Er ging iets mis. Probeer het opnieuw."},
      {"Could not connect to server", "Er ging iets mis. Probeer het opnieuw."},
      {"", "Er ging iets mis. Probeer het opnieuw."},
      // Full lower-casing: "İ" becomes "i" plus a combining dot, so this is no match.
      {"EMAİL NOT CONFİRMED", "Er ging iets mis. Probeer het opnieuw."},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output; otherwise all rows would fail on the same line without
    // saying which one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AccountClient::_friendly_auth_error(c.text), c.message);
  }
}

// One padded address goes through three calls and must arrive in the same form each time. The
// sign-in is refused, so no session is applied and the last request too still carries the key as
// bearer; the header loop at the end depends on that.
TEST(AccountClientWire, NormalisesAddressAndNameButNotPassword) {
  FakeBackend backend;
  // A user without tokens in a successful answer means the address still has to be confirmed,
  // which gives needs_confirmation true.
  backend.on("POST", "/auth/v1/signup", FakeBackend::reply(200, R"({"id":"u-1"})"));
  backend.on("POST", "/auth/v1/token",
             FakeBackend::reply(
                 400, R"({"code":"invalid_credentials","message":"Invalid login credentials"})"));
  backend.on("POST", "/auth/v1/recover", FakeBackend::reply(200, "{}"));
  backend.start();
  Client c(backend);

  // NBSP, ideographic space, line separator and tab are all White_Space; Σ/Ä lower-case fully.
  const std::string email = "\u00a0\u3000 \tÄnna.ΣMIT@Example.NL\u2028\n";
  EXPECT_EQ(c.client->sign_up(email, "  geheim  ", "\u2003 Anna de Vries \u00a0"),
            json({{"ok", true}, {"needs_confirmation", true}}));
  EXPECT_EQ(c.client->sign_in(email, " pw "),
            json({{"ok", false}, {"error", "E-mailadres of wachtwoord onjuist."}}));
  EXPECT_EQ(c.client->request_password_reset(email), json({{"ok", true}}));

  auto seen = backend.seen();
  // ASSERT rather than EXPECT: the lines below index seen, and with fewer requests they would read
  // past its end.
  ASSERT_EQ(seen.size(), 3u);
  const json up = json::parse(seen[0].body);
  // json keeps members in the order they came (email, password, data is not alphabetical), so
  // comparing dumps pins the order on the wire as well as the values. The name is trimmed, the
  // password keeps its spaces.
  EXPECT_EQ(
      up.dump(),
      R"({"email":"änna.σmit@example.nl","password":"  geheim  ","data":{"naam":"Anna de Vries"}})");
  EXPECT_EQ(json::parse(seen[1].body).dump(),
            R"({"email":"änna.σmit@example.nl","password":" pw "})");
  EXPECT_EQ(seen[1].param("grant_type"), "password");
  EXPECT_EQ(json::parse(seen[2].body).dump(), R"({"email":"änna.σmit@example.nl"})");
  // The third value given to validate_backend_config in Client, sent as a query parameter and not
  // in the body.
  EXPECT_EQ(seen[2].param("redirect_to"), "https://example.nl/reset-wachtwoord.html");
  for (const auto& r : seen) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.header("apikey"), kKey);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(r.header("X-Supabase-Api-Version"), "2024-01-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(r.header("X-Client-Info"), std::string("mirelune/") + MIRELUNE_VERSION);
    EXPECT_EQ(r.header("User-Agent"), std::string("mirelune/") + MIRELUNE_VERSION);
  }
  EXPECT_EQ(c.stored(), "<none>") << "a sign-up waiting for confirmation stores nothing";
}

// Each call has one argument of the wrong type: null, a number or an array. The sign-up route is
// scripted to succeed, so a failure there can only come from the check on the arguments, and the
// empty request list shows that the check runs before anything is sent.
TEST(AccountClientWire, ArgumentsThatAreNotTextFailWithoutARequest) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/signup", FakeBackend::reply(200, R"({"id":"u-1"})"));
  backend.start();
  Client c(backend);
  const json generic = {{"ok", false}, {"error", "Er ging iets mis. Probeer het opnieuw."}};
  EXPECT_EQ(c.client->sign_up(nullptr, "pw1234", ""), generic);
  EXPECT_EQ(c.client->sign_up("a@b.nl", "pw1234", nullptr), generic);
  EXPECT_EQ(c.client->sign_up("a@b.nl", 123456, ""), generic);
  EXPECT_EQ(c.client->sign_in(json::array(), "pw"), generic);
  EXPECT_EQ(c.client->request_password_reset(nullptr), generic);
  EXPECT_TRUE(backend.seen().empty());
}

// The third case fixes an order: error holds "invalid_grant", which would give the general
// message, so error_description has to be read first. A body that is not JSON is matched as plain
// text, and a message that is not text counts as no message.
TEST(AccountClientWire, RefusalTextComesFromWhicheverMemberTheBodyUses) {
  struct Case {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {400, R"({"code":"email_not_confirmed","message":"Email not confirmed"})",
       "Bevestig eerst je e-mailadres via de link die we je gestuurd hebben."},
      {422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})",
       "Dit e-mailadres heeft al een account. Probeer in te loggen."},
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
       "E-mailadres of wachtwoord onjuist."},
      {400, R"({"error":"Invalid login credentials"})", "E-mailadres of wachtwoord onjuist."},
      // msg comes before message
      {400, R"({"message":"Invalid login credentials","msg":"Email not confirmed"})",
       "Bevestig eerst je e-mailadres via de link die we je gestuurd hebben."},
      {502, "Bad gateway: invalid login credentials upstream",
       "E-mailadres of wachtwoord onjuist."},
      {500, R"({"message":42})", "Er ging iets mis. Probeer het opnieuw."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // A new server and client for each case, so that neither a script nor a session carries over
    // from the one before.
    FakeBackend backend;
    backend.on("POST", "/auth/v1/token", FakeBackend::reply(tc.status, tc.body));
    backend.start();
    Client c(backend);
    EXPECT_EQ(c.client->sign_in("a@b.nl", "pw"), json({{"ok", false}, {"error", tc.message}}));
  }
}

// The server says 200 here, so this is no refusal to translate: the client finds no usable session
// in the answer and gives a message of its own, and nothing may reach the store.
TEST(AccountClientSession, SignInWithoutSessionIsAFailureOfItsOwn) {
  FakeBackend backend;
  // expires_in missing or 0, or an empty token: no session.
  int n = 0;
  // The counter lives in the test and is changed in the handler. sign_in waits for its answer, so
  // the requests come one at a time and a plain int will do.
  backend.on("POST", "/auth/v1/token", [&n](const httplib::Request&, httplib::Response& res) {
    const char* bodies[] = {
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})",
        R"({"access_token":"a","refresh_token":"r","expires_in":0,"user":{"id":"u"}})",
        R"({"access_token":"","refresh_token":"r","expires_in":3600,"user":{"id":"u"}})",
        R"({"user":{"id":"u"}})",
    };
    res.set_content(bodies[n++ % 4], "application/json");
  });
  backend.start();
  Client c(backend);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c.client->sign_in("a@b.nl", "pw"),
              json({{"ok", false}, {"error", "Inloggen mislukt."}}));
  EXPECT_EQ(c.stored(), "<none>");
}

// The answer flattens the user object into user_id and email, and its expires_at is 1700000000 +
// 3600 = 1700003600, not the 1999999999 the service sent. Signing in also changes the bearer of
// later requests from the key to the access token.
TEST(AccountClientSession, SignInAppliesTheSessionAndProfileUsesItsToken) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/token", FakeBackend::reply(200, session_body("acc-1", "ref-1")));
  // Leaves out naam on purpose of the null check below: the client asks for both columns and fills
  // in the one that did not come.
  backend.on("GET", "/rest/v1/profiles", FakeBackend::reply(200, R"({"email":"anna@example.nl"})"));
  backend.start();
  Client c(backend);

  const json answer = c.client->sign_in("anna@example.nl", "pw");
  EXPECT_EQ(
      answer.dump(),
      R"({"ok":true,"session":{"access_token":"acc-1","refresh_token":"ref-1","user_id":"u-1","email":"anna@example.nl","expires_in":3600,"expires_at":1700003600}})");
  EXPECT_EQ(c.stored(), "ref-1");

  // A missing column reads as null; the members keep their order.
  EXPECT_EQ(c.client->get_profile("u-1").dump(), R"({"naam":null,"email":"anna@example.nl"})");
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The bearer is now the user's token, while apikey stays the project key: the two headers part
  // ways once somebody is signed in.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer acc-1");
  EXPECT_EQ(seen[1].header("apikey"), kKey);
  // This media type asks PostgREST for a single row as an object instead of an array. Without
  // exactly one row it answers 406, the first case of the next test.
  EXPECT_EQ(seen[1].header("Accept"), "application/vnd.pgrst.object+json");
  EXPECT_EQ(seen[1].param("select"), "naam,email");
  // PostgREST filters are written as operator, dot, value: eq.u-1 selects the row whose id equals
  // u-1.
  EXPECT_EQ(seen[1].param("id"), "eq.u-1");
}

// An error status, a 200 with the wrong JSON type and a 200 that is not JSON all end as null, so a
// caller cannot tell a missing profile from an expired token.
TEST(AccountClientSession, ProfileFailuresAreNull) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {406,
       R"({"code":"PGRST116","details":"The result contains 0 rows","hint":null,"message":"Cannot coerce the result to a single JSON object"})"},
      {401, R"({"code":"PGRST303","message":"JWT expired"})"},
      {200, "[]"},
      {200, "not json"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeBackend backend;
    backend.on("GET", "/rest/v1/profiles", FakeBackend::reply(tc.status, tc.body));
    backend.start();
    Client c(backend);
    EXPECT_TRUE(c.client->get_profile("u-1").is_null());
  }
}

// The server grants the token "good" and refuses everything else, including the ref-2 it hands out
// itself. One script thus covers both a rotation and a refusal.
TEST(AccountClientSession, RestoreRotatesTheStoredTokenAndDropsARefusedOne) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/token", [](const httplib::Request& req, httplib::Response& res) {
    if (json::parse(req.body).value("refresh_token", "") == "good") {
      res.set_content(session_body("acc-2", "ref-2"), "application/json");
    } else {
      res.status = 400;
      res.set_content(
          R"({"code":"refresh_token_already_used","message":"Invalid Refresh Token: Already Used"})",
          "application/json");
    }
  });
  backend.start();
  Client c(backend);

  EXPECT_TRUE(c.client->restore_session().is_null());
  EXPECT_TRUE(backend.seen().empty()) << "no stored token: no request";

  // Put straight into the store, as an earlier run would have left it: the client holds no session
  // in memory, so it must find the token here.
  c.store->save("Mirelune", "refresh_token", "good");
  const json restored = c.client->restore_session();
  EXPECT_EQ(restored.value("access_token", ""), "acc-2");
  EXPECT_EQ(c.stored(), "ref-2");
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("grant_type"), "refresh_token");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kKey);

  // The second restore sends the rotated ref-2, gets a 400 and must clear the store. The third
  // then finds nothing to send, which keeps the count at two requests: one for "good", one for
  // ref-2.
  EXPECT_TRUE(c.client->restore_session().is_null()) << "ref-2 is refused";
  EXPECT_EQ(c.stored(), "<none>");
  EXPECT_TRUE(c.client->restore_session().is_null());
  EXPECT_EQ(backend.seen().size(), 2u) << "a refused token is never tried again";
}

// The server would grant ref-1 any number of times. When the second renewal with it comes back as
// superseded, that verdict is therefore the client's own, reached by comparing with the current
// session before sending.
TEST(AccountClientSession, RenewalRotatesTheTokenOfTheSessionAppliedLast) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/token", [](const httplib::Request& req, httplib::Response& res) {
    const std::string refresh = json::parse(req.body).value("refresh_token", "");
    if (req.get_param_value("grant_type") == "password")
      res.set_content(session_body("acc-1", "ref-1"), "application/json");
    else if (refresh == "ref-1")
      res.set_content(session_body("acc-2", "ref-2"), "application/json");
    else
      res.status = 500;
  });
  backend.start();
  Client c(backend);
  EXPECT_EQ(c.client->renew_session("ref-1").error(), RenewalFailure::superseded)
      << "nobody signed in yet";
  c.client->sign_in("a@b.nl", "pw");
  auto renewed = c.client->renew_session("ref-1");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(
      renewed->dump(),
      R"({"access_token":"acc-2","refresh_token":"ref-2","user_id":"u-1","email":"anna@example.nl","expires_in":3600,"expires_at":1700003600})");
  EXPECT_EQ(c.stored(), "ref-2");
  // Counted after the sign-in and the renewal, so that the comparison below shows the refused call
  // added no request.
  const std::size_t requests = backend.seen().size();
  // The spent token belongs to no session any more: it is not sent again.
  EXPECT_EQ(c.client->renew_session("ref-1").error(), RenewalFailure::superseded);
  EXPECT_EQ(backend.seen().size(), requests);
  // The last request is the renewal, sent while acc-1 was the session's token: a renewal
  // identifies itself with the key, not with the access token.
  EXPECT_EQ(backend.seen().back().header("Authorization"), "Bearer " + kKey);
  c.client->sign_out();
  // ref-2 was the current token until the sign-out, so it is the ended session that makes it
  // superseded, not its age.
  EXPECT_EQ(c.client->renew_session("ref-2").error(), RenewalFailure::superseded);
}

// Only a refusal of the token itself ends the session; a passing fault leaves it to renew later.
TEST(AccountClientSession, RenewalFailuresSayWhetherTheSessionEnded) {
  struct Case {
    int status;
    const char* body;
    RenewalFailure failure;
  } cases[] = {
      {400,
       R"({"code":"refresh_token_already_used","message":"Invalid Refresh Token: Already Used"})",
       RenewalFailure::refused},
      {400, R"({"code":"refresh_token_not_found","message":"Invalid Refresh Token"})",
       RenewalFailure::refused},
      {429, R"({"code":"over_request_rate_limit","message":"Request rate limit reached"})",
       RenewalFailure::unreachable},
      {503, "Service Unavailable", RenewalFailure::unreachable},
      {200, R"({"user":{"id":"u-1"}})", RenewalFailure::unreachable},  // no session in it
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeBackend backend;
    // Signing in has to succeed first, since a renewal without a session would come back as
    // superseded and never reach the case's answer.
    backend.on("POST", "/auth/v1/token", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("grant_type") == "password")
        return res.set_content(session_body("acc-1", "ref-1"), "application/json");
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    backend.start();
    Client c(backend);
    c.client->sign_in("a@b.nl", "pw");
    EXPECT_EQ(c.client->renew_session("ref-1").error(), tc.failure);
    // One flag decides both checks below: after a refusal the store is empty and a second renewal
    // is superseded; after a passing fault ref-1 is still stored and a second try meets the same
    // fault again.
    const bool ended = tc.failure == RenewalFailure::refused;
    EXPECT_EQ(c.stored(), ended ? "<none>" : "ref-1");
    // An ended session is not renewed again; a living one is.
    EXPECT_EQ(c.client->renew_session("ref-1").error(),
              ended ? RenewalFailure::superseded : tc.failure);
  }
  // No answer at all.
  auto gone = std::make_unique<FakeBackend>();
  // Held by pointer so that the server can be taken away in mid-test while the client keeps its
  // address.
  gone->on("POST", "/auth/v1/token", FakeBackend::reply(200, session_body("acc-1", "ref-1")));
  gone->start();
  Client c(*gone);
  c.client->sign_in("a@b.nl", "pw");
  gone.reset();
  EXPECT_EQ(c.client->renew_session("ref-1").error(), RenewalFailure::unreachable);
  EXPECT_EQ(c.stored(), "ref-1");
}

// A sign-in while a renewal is out: the sign-in's session stays, in the store too.
TEST(AccountClientSession, RenewalAnsweredAfterASignInIsDropped) {
  FakeBackend backend;
  // Made before the handler, which captures it by reference to act on the client while a renewal
  // is waiting.
  Client c(backend);
  backend.on("POST", "/auth/v1/token", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("grant_type") == "password")
      return res.set_content(session_body("acc-1", "ref-1"), "application/json");
    // Runs on the server's side while renew_session waits for this very answer, so the client must
    // not hold a lock that _apply_session needs during a request. When ref-2 arrives, the current
    // token is ref-9 and no longer ref-1, and the answer is dropped.
    c.client->_apply_session(json::parse(session_body("acc-9", "ref-9")));
    res.set_content(session_body("acc-2", "ref-2"), "application/json");
  });
  backend.start();
  c.client->sign_in("a@b.nl", "pw");
  EXPECT_EQ(c.client->renew_session("ref-1").error(), RenewalFailure::superseded);
  EXPECT_EQ(c.stored(), "ref-9");
}

// The access token has to be read before the session is cleared: the first logout must carry
// acc-3, the second finds no session and falls back to the key.
TEST(AccountClientSession, SignOutEndsTheCurrentSessionAndForgetsTheToken) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/token", FakeBackend::reply(200, session_body("acc-3", "ref-3")));
  backend.on("POST", "/auth/v1/logout", FakeBackend::reply(204, ""));
  backend.start();
  Client c(backend);
  c.client->sign_in("a@b.nl", "pw");
  EXPECT_EQ(c.stored(), "ref-3");
  c.client->sign_out();
  EXPECT_EQ(c.stored(), "<none>");
  c.client->sign_out();  // nobody signed in: still asks, with the key as bearer

  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/auth/v1/logout");
  EXPECT_EQ(seen[1].param("scope"), "global");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer acc-3");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + kKey);
}

// Signing in works as usual with a null store; what is lost is the way back, as the refresh token
// reads as empty and restoring gives null. The closing sign_out has no expectation: it has to get
// through without a store to clear.
TEST(AccountClientSession, WithoutACredentialStoreNothingSurvives) {
  FakeBackend backend;
  backend.on("POST", "/auth/v1/token", FakeBackend::reply(200, session_body("acc-4", "ref-4")));
  backend.start();
  Client c(backend, /*with_store=*/false);
  EXPECT_FALSE(c.client->has_credential_store());
  EXPECT_EQ(c.client->sign_in("a@b.nl", "pw").value("ok", false), true);
  EXPECT_EQ(c.client->_load_refresh_token(), "");
  EXPECT_TRUE(c.client->restore_session().is_null());
  c.client->sign_out();
}

}  // namespace
}  // namespace mirelune

namespace mirelune {
namespace {

// Sign-ins and profile reads on several threads at once share the one client: each read goes
// out with one whole token of some sign-in, never a torn or missing one.
TEST(AccountClientConcurrency, TokensAreSwappedWhole) {
  FakeBackend backend;
  // Atomic because requests from several client threads may be handled at the same time; each
  // answer gets a number of its own.
  std::atomic<int> issued{0};
  backend.on("POST", "/auth/v1/token", [&issued](const httplib::Request&, httplib::Response& res) {
    const std::string n = std::to_string(issued++);
    res.set_content(session_body("access-token-number-" + n, "refresh-" + n), "application/json");
  });
  backend.on("GET", "/rest/v1/profiles", [](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    // The key counts as whole too: a profile read can go out before the first sign-in has
    // finished.
    const bool whole = auth.starts_with("Bearer access-token-number-") || auth == "Bearer " + kKey;
    // The verdict travels back as a status: a torn token gives 400, get_profile then returns null,
    // and the count at the end falls short of 20.
    res.status = whole ? 200 : 400;
    res.set_content(R"({"naam":"A","email":"a@b.nl"})", "application/json");
  });
  backend.start();
  Client c(backend);
  std::atomic<int> profiles{0};
  {
    // The jthreads join when this scope closes, so the counter and the store are read after all
    // the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Threads 0 and 2 sign in, threads 1 and 3 read profiles: 2 readers times 10 rounds make
          // the 20 expected below.
          if (t % 2 == 0) {
            c.client->sign_in("a@b.nl", "pw");
          } else if (c.client->get_profile("u-1").is_object()) {
            ++profiles;
          }
        }
      });
  }
  EXPECT_EQ(profiles.load(), 20);
  // Which sign-in is applied last differs from run to run, so the check stops at the prefix.
  EXPECT_TRUE(c.stored().starts_with("refresh-"));
}

}  // namespace
}  // namespace mirelune
