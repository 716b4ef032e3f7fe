// The account client against the real local backend (scripts/local-backend), one fresh backend
// per test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <regex>

#include "auth/account_client.hpp"
#include "auth/http_client.hpp"
#include "local_backend_process.hpp"
#include "platform/credential_store.hpp"

namespace mirelune {
namespace {

using test_support::LocalBackendProcess;

// The client side of one test: a config checked against the running backend, a credential store in
// memory, and a client that works on both. Handing in the store of another Account imitates the
// next start of the program: the stored refresh token is there, but the new client holds no
// session yet.
struct Account {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  BackendConfig config;
  std::unique_ptr<AccountClient> client;

  // The backend must have been started, because its address and key are read here.
  explicit Account(const LocalBackendProcess& backend,
                   std::shared_ptr<MemoryCredentialStore> shared = {}) {
    if (shared) store = shared;
    auto c = validate_backend_config({backend.url(), backend.anon_key(), ""});
    EXPECT_TRUE(c.has_value());
    config = *c;
    client = std::make_unique<AccountClient>(config, store);
  }
  // The load result has two layers, and an empty one at either level gives "". The tests therefore
  // read "" as: no refresh token is kept.
  std::string stored() {
    auto v = store->load("Mirelune", "refresh_token");
    return v && *v ? **v : std::string();
  }
};

LocalBackendProcess::Options backend_options(bool confirm_signups = false) {
  return {.repo_dir = MIRELUNE_SOURCE_DIR, .confirm_signups = confirm_signups};
}

// This has to be a macro: FAIL and ASSERT_TRUE return from the function they stand in, which must
// be the test itself. It also declares the backend in the test's own scope, so it lives until the
// test ends. Without further arguments confirm_signups stays false.
#define START_BACKEND(name, ...)                                \
  LocalBackendProcess name{backend_options(__VA_ARGS__)};       \
  if (const auto name##_error = name.start()) {                 \
    FAIL() << "local backend did not start: " << *name##_error; \
  }                                                             \
  ASSERT_TRUE(name.ready())

// The tests compare a refusal with this whole object, so an extra key in the reply fails them just
// as a different text does.
json error(const char* message) {
  return {{"ok", false}, {"error", message}};
}

// The link of the last mail in the outbox (confirmation or recovery).
std::string last_link(const LocalBackendProcess& backend) {
  // The match below points into the text of the last mail, so the list is held in a local until
  // m.str() has copied the link out.
  const auto mails = backend.mails();
  if (mails.empty()) return {};
  std::smatch m;
  // The port is left open because it is part of each backend's own address. The link runs up to
  // the next white space.
  static const std::regex link(R"(http://127\.0\.0\.1:\d+/auth/v1/verify\?\S+)");
  return std::regex_search(mails.back(), m, link) ? m.str() : std::string();
}

TEST(AccountBackend, SignUpWithoutConfirmationSignsInAndKeepsTheName) {
  START_BACKEND(backend);
  Account a(backend);

  // The address goes in with a space, capitals and a tab, and must come back trimmed and in lower
  // case. The name loses its outer spaces but keeps its capitals.
  const json up = a.client->sign_up(" Anna.de.Vries@Example.NL\t", "geheim1", "  Anna de Vries ");
  // Everything after this reads keys that a refusal does not have, so a refused sign-up stops the
  // test here.
  ASSERT_EQ(up.value("ok", false), true) << up.dump();
  EXPECT_EQ(up["needs_confirmation"], false);
  const json& session = up["session"];
  EXPECT_EQ(session["email"], "anna.de.vries@example.nl");
  EXPECT_FALSE(session["access_token"].get<std::string>().empty());
  EXPECT_EQ(a.stored(), session["refresh_token"]);

  EXPECT_EQ(a.client->get_profile(session["user_id"]),
            json({{"naam", "Anna de Vries"}, {"email", "anna.de.vries@example.nl"}}));

  // The same address again, in another spelling; then a password that is too short.
  EXPECT_EQ(a.client->sign_up("ANNA.DE.VRIES@example.nl", "geheim1", ""),
            error("Dit e-mailadres heeft al een account. Probeer in te loggen."));
  // Five characters, one short of the minimum of six.
  EXPECT_EQ(a.client->sign_up("bert@example.nl", "12345", "Bert"),
            error("Wachtwoord is te kort (minimaal 6 tekens)."));
}

TEST(AccountBackend, SignInRightAndWrong) {
  START_BACKEND(backend);
  Account a(backend);
  ASSERT_EQ(a.client->sign_up("anna@example.nl", "geheim1", "Anna").value("ok", false), true);
  // The sign-up has already stored a token. It is removed so that the empty store after the three
  // refusals proves that a failed sign-in stores nothing.
  a.store->remove("Mirelune", "refresh_token");

  EXPECT_EQ(a.client->sign_in("anna@example.nl", "fout-wachtwoord"),
            error("E-mailadres of wachtwoord onjuist."));
  // An unknown address gets the same text as a wrong password, so the reply does not tell which
  // addresses have an account.
  EXPECT_EQ(a.client->sign_in("niemand@example.nl", "geheim1"),
            error("E-mailadres of wachtwoord onjuist."));
  EXPECT_EQ(a.client->sign_in("anna@example.nl", " geheim1"),
            error("E-mailadres of wachtwoord onjuist."))
      << "the password is sent as typed";
  EXPECT_EQ(a.stored(), "");

  const json in = a.client->sign_in("  ANNA@example.nl ", "geheim1");
  ASSERT_EQ(in.value("ok", false), true) << in.dump();
  EXPECT_EQ(in["session"]["email"], "anna@example.nl");
  EXPECT_EQ(a.stored(), in["session"]["refresh_token"]);
  EXPECT_EQ(a.client->get_profile(in["session"]["user_id"])["naam"], "Anna");
}

TEST(AccountBackend, SignUpThatNeedsConfirmation) {
  START_BACKEND(backend, /*confirm_signups=*/true);
  Account a(backend);

  EXPECT_EQ(a.client->sign_up("carla@example.nl", "geheim1", "Carla"),
            json({{"ok", true}, {"needs_confirmation", true}}));
  EXPECT_EQ(a.stored(), "") << "nothing is stored before confirmation";
  EXPECT_EQ(a.client->sign_in("carla@example.nl", "geheim1"),
            error("Bevestig eerst je e-mailadres via de link die we je gestuurd hebben."));

  // Follow the mail's link as a browser would.
  const std::string link = last_link(backend);
  ASSERT_FALSE(link.empty()) << "no confirmation mail";
  HttpClient http;
  ClientRequest visit;
  visit.url = link;
  auto visited = http.perform(visit);
  ASSERT_TRUE(visited.has_value()) << visited.error();
  // The 303 itself is seen, so this client hands a redirect back instead of following it. The
  // visit is what confirms the address: the same sign-in that was refused above succeeds below.
  EXPECT_EQ(visited->status, 303);

  const json in = a.client->sign_in("carla@example.nl", "geheim1");
  ASSERT_EQ(in.value("ok", false), true) << in.dump();
  EXPECT_EQ(a.client->get_profile(in["session"]["user_id"])["naam"], "Carla");

  // A confirmed address signed up again looks like a fresh sign-up, so addresses cannot be
  // probed; the account stays as it was.
  EXPECT_EQ(a.client->sign_up("carla@example.nl", "anders1", "X"),
            json({{"ok", true}, {"needs_confirmation", true}}));
  // The first password still opens the account, so "anders1" from the second sign-up did not
  // replace it.
  EXPECT_EQ(a.client->sign_in("carla@example.nl", "geheim1").value("ok", false), true);
}

TEST(AccountBackend, ResetRequestSendsAMailThatLeadsToTheResetPage) {
  START_BACKEND(backend);
  Account a(backend);
  ASSERT_EQ(a.client->sign_up("anna@example.nl", "geheim1", "Anna").value("ok", false), true);

  EXPECT_EQ(a.client->request_password_reset(" Anna@Example.nl "), json({{"ok", true}}));
  const std::string link = last_link(backend);
  // An empty link fails here too, as the search then finds nothing.
  ASSERT_NE(link.find("type=recovery"), std::string::npos) << link;
  HttpClient http;
  ClientRequest visit;
  visit.url = link;
  auto visited = http.perform(visit);
  ASSERT_TRUE(visited.has_value());
  // Only the part up to the '#' is compared; the fragment after it is left open.
  EXPECT_TRUE(visited->header("location").starts_with(backend.url() + "/reset-wachtwoord.html#"))
      << visited->header("location");

  // Unknown addresses are accepted too, and get no mail.
  const auto before = backend.mails().size();
  EXPECT_EQ(a.client->request_password_reset("niemand@example.nl"), json({{"ok", true}}));
  EXPECT_EQ(backend.mails().size(), before);
}

TEST(AccountBackend, RestoreWithValidUsedAndMissingToken) {
  START_BACKEND(backend);
  Account first(backend);
  EXPECT_TRUE(first.client->restore_session().is_null()) << "nothing stored";

  // A refused sign-in before any account exists. The sign-up after it then provides the first
  // token, t1.
  ASSERT_EQ(first.client->sign_in("x@example.nl", "geheim1").value("ok", false), false);
  ASSERT_EQ(first.client->sign_up("anna@example.nl", "geheim1", "Anna").value("ok", false), true);
  const std::string t1 = first.stored();

  // The next start: a new client on the same credential store.
  Account next(backend, first.store);
  const json restored = next.client->restore_session();
  ASSERT_TRUE(restored.is_object()) << backend.log();
  EXPECT_EQ(restored["email"], "anna@example.nl");
  // Both accounts share one store, so this reads what the restore wrote over t1. Further down t1
  // is put back by hand: the first restore is refused and empties the store, and the second finds
  // nothing to send.
  const std::string t2 = next.stored();
  EXPECT_FALSE(t2.empty());
  EXPECT_NE(t2, t1) << "the refresh token rotates";
  EXPECT_EQ(next.client->get_profile(restored["user_id"])["naam"], "Anna")
      << "the restored session's token is the database bearer";

  // The used token is refused and dropped, so the start after that makes no request.
  next.store->save("Mirelune", "refresh_token", t1);
  EXPECT_TRUE(next.client->restore_session().is_null());
  EXPECT_EQ(next.stored(), "");
  EXPECT_TRUE(next.client->restore_session().is_null());
}

TEST(AccountBackend, SignOutEndsTheSessionOnTheServer) {
  START_BACKEND(backend);
  Account a(backend);
  ASSERT_EQ(a.client->sign_up("anna@example.nl", "geheim1", "Anna").value("ok", false), true);
  // Kept aside because sign_out clears the store; putting it back later shows that the server,
  // too, has ended the session.
  const std::string token = a.stored();
  a.client->sign_out();
  EXPECT_EQ(a.stored(), "");

  // The refresh token of the ended session no longer opens one.
  a.store->save("Mirelune", "refresh_token", token);
  EXPECT_TRUE(a.client->restore_session().is_null());
  a.client->sign_out();  // nobody signed in: the server's refusal is ignored
}

TEST(AccountBackend, SignOutWithTheBackendStoppedStillForgetsTheToken) {
  START_BACKEND(backend);
  Account a(backend);
  ASSERT_EQ(a.client->sign_up("anna@example.nl", "geheim1", "Anna").value("ok", false), true);
  backend.stop();
  const auto start = std::chrono::steady_clock::now();
  a.client->sign_out();
  // The limit is wide for a local port where nobody answers. It catches a sign-out that hangs on
  // the dead server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(a.stored(), "");
  // With no server to answer, every account request says so instead of something went wrong.
  const json unreachable = error(
      "De server is niet bereikbaar. Controleer je internetverbinding en probeer het opnieuw.");
  EXPECT_EQ(a.client->sign_in("anna@example.nl", "geheim1"), unreachable);
  EXPECT_EQ(a.client->sign_up("bert@example.nl", "geheim1", "Bert"), unreachable);
  EXPECT_EQ(a.client->request_password_reset("anna@example.nl"), unreachable);
}

TEST(AccountBackend, ProfileOnlyForTheSignedInUsersOwnRow) {
  START_BACKEND(backend);
  Account a(backend);
  // The order matters: both sign-ups go through one client and the later one becomes its session,
  // so the profile requests below carry Anna's token, not Bert's.
  const json bert = a.client->sign_up("bert@example.nl", "geheim1", "Bert");
  const json anna = a.client->sign_up("anna@example.nl", "geheim1", "");
  ASSERT_EQ(bert.value("ok", false), true);
  ASSERT_EQ(anna.value("ok", false), true);

  // Anna signed up without a name. Her row exists with an empty "naam", which is different from
  // the null for a row that is hidden or absent.
  EXPECT_EQ(a.client->get_profile(anna["session"]["user_id"]),
            json({{"naam", ""}, {"email", "anna@example.nl"}}));
  // Bert's row is hidden from Anna's token, just like a user without a row.
  EXPECT_TRUE(a.client->get_profile(bert["session"]["user_id"]).is_null());
  EXPECT_TRUE(a.client->get_profile("00000000-0000-4000-8000-000000000000").is_null());
}

// A 16×16 JPEG: the offline recogniser reads JPEG only (the program sends nothing else, unless
// a photo cannot be decoded at all).
std::string tiny_jpeg() {
  const std::string b64 =
      "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KS"
      "EiMEExNDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7"
      "Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAQABADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAQG/8"
      "QAFhAAAwAAAAAAAAAAAAAAAAAAABVi/8QAFQEBAQAAAAAAAAAAAAAAAAAAAwX/xAAWEQEBAQAAAAAAAAAAAAAAAAAA"
      "ERL/2gAMAwEAAhEDEQA/AJFMhTJtlMhTIdTMv//Z";
  std::string out(b64.size(), '\0');
  // Decoding gives three bytes for every four characters, so a buffer as long as the text is large
  // enough. The padding count is the size minus the index of the last character that is not '=',
  // minus one: for "QUI=" that is 4 - 2 - 1 = 1, leaving two bytes. This picture's text has no
  // padding, so nothing is cut.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  // EVP_DecodeBlock keeps a zero byte for each padding character.
  out.resize(static_cast<std::size_t>(n) - (b64.size() - b64.find_last_not_of('=') - 1));
  return out;
}

TEST(AccountBackend, ClassifyPhotoSignedOutIsRefusedAndSignedInIsAnswered) {
  START_BACKEND(backend);
  Account a(backend);
  // The last argument is the access token; empty means signed out.
  const json refused =
      a.client->classify_photo(tiny_jpeg(), "image/jpeg", "Categorieën: Natuur", "");
  // The reason stays the broad "network_error" although the server did answer. The "cause" checked
  // below is what tells a refused sign-in apart.
  EXPECT_EQ(refused.value("reason", ""), "network_error");
  // The gateway itself turns away the bare "Bearer ".
  EXPECT_EQ(refused.value("error", ""),
            "de server weigert de aanmelding; log opnieuw in (HTTP 401)");
  EXPECT_EQ(refused.value("cause", ""), "unauthorized");

  const json up = a.client->sign_up("anna@example.nl", "geheim1", "Anna");
  ASSERT_EQ(up.value("ok", false), true);
  const json answer = a.client->classify_photo(
      tiny_jpeg(), "image/jpeg", "Categorieën: Natuur, Feest", up["session"]["access_token"]);
  // value() throws on JSON that is not an object, so the type is settled first.
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  // Only the presence of an output is checked, not which category the recogniser picks.
  EXPECT_FALSE(answer.value("output", "").empty()) << answer.dump();
}

}  // namespace
}  // namespace mirelune
