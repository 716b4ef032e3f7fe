// The classification call: the request it sends, and every way its answer can go wrong.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "auth/account_client.hpp"
#include "fake_backend.hpp"
#include "hanging_backend.hpp"

namespace mirelune {
namespace {

using testing::FakeBackend;
using namespace std::chrono_literals;

// The configuration and the apikey header check both read this one value, so the two cannot drift
// apart.
const std::string kKey = "sb_publishable_test_key_0123456789abcdefghijkl";

// The result of validate_backend_config is dereferenced at once, so url and kKey must be values it
// accepts. Leaving opts out keeps the client's own defaults; only the timeout test passes its own.
std::unique_ptr<AccountClient> client_for(const std::string& url, AccountClientOptions opts = {}) {
  auto config = validate_backend_config({url, kKey, ""});
  return std::make_unique<AccountClient>(*config, nullptr, opts);
}

// Failures are compared as whole objects, so a changed text, a different cause or an extra member
// in the client's answer each fail a test.
json network_error(const std::string& text, const char* cause) {
  return {{"ok", false}, {"reason", "network_error"}, {"error", text}, {"cause", cause}};
}

TEST(ClassifyPhoto, SendsTheBodyInOrderWithTheUsersToken) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             FakeBackend::reply(200, R"({"tokens_used":12,"ok":true,"output":"Natuur - Bos"})"));
  backend.start();
  auto client = client_for(backend.url());

  // Bytes that include NUL and high bytes.
  const std::string image("\x00\xff\x10hello\x80", 9);
  const json answer = client->classify_photo(image, "image/jpeg", "Wat zie je?", "tok-1");
  // Handed on as parsed, members in the server's order.
  EXPECT_EQ(answer.dump(), R"({"tokens_used":12,"ok":true,"output":"Natuur - Bos"})");

  const auto seen = backend.seen();
  // An ASSERT, because seen[0] below would read past the end if no request had arrived.
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, so the member order counts too. The nine image bytes make three full groups
  // without padding: 00 ff 10 gives AP8Q, "hel" gives aGVs and 6c 6f 80 gives bG+A. The plus sign
  // shows the standard alphabet, not the URL-safe one.
  EXPECT_EQ(
      seen[0].body,
      R"({"image_base64":"AP8QaGVsbG+A","media_type":"image/jpeg","prompt_text":"Wat zie je?"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("apikey"), kKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Client-Info"), std::string("mirelune/") + MIRELUNE_VERSION);
}

TEST(ClassifyPhoto, BodyIsTheSerialisersOwnForTextThatNeedsEscaping) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo", FakeBackend::reply(200, R"({"ok":true})"));
  backend.start();
  auto client = client_for(backend.url());
  // Holds a quote, a backslash, a newline, a tab, a control character, a valid two-byte letter
  // and, at the end, a lone 0xff that is not valid UTF-8.
  const std::string prompt = "Zeg \"ja\"\\\n\tCategorieën: \x01 en \xff";
  client->classify_photo("abcd", "image/\"x\"", prompt, "t");
  const json expected = {
      {"image_base64", "YWJjZA=="}, {"media_type", "image/\"x\""}, {"prompt_text", prompt}};
  EXPECT_EQ(backend.seen().at(0).body,
            expected.dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST(ClassifyPhoto, LargeImageIsOneUnbrokenBase64Line) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo", FakeBackend::reply(200, R"({"ok":true})"));
  backend.start();
  auto client = client_for(backend.url());
  // Larger than the encoder's piece size, so the pieces must join seamlessly.
  std::string image(4 * 1024 * 1024, '\0');
  // Since 7 is odd, the low byte runs through all 256 values before it repeats: i = 37 gives 259,
  // stored as 3. Bytes that are swapped or shifted at a join therefore show up in the comparison
  // below.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  client->classify_photo(image, "image/png", "p", "t");
  const json body = json::parse(backend.seen().at(0).body);
  const std::string b64 = body["image_base64"];
  // Every started group of three bytes takes four characters. 4194304 bytes are 1398101 groups and
  // one byte over, so 1398102 groups or 5592408 characters, and the single leftover byte is why
  // the text ends in two padding signs.
  EXPECT_EQ(b64.size(), 4 * ((image.size() + 2) / 3));
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  EXPECT_TRUE(b64.ends_with("=="));
  // Decoding writes three bytes for every four characters, so a buffer as long as the text is more
  // than enough.
  std::string decoded(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  // Here n is 4194306, two more than the image, because the padding counts as data. A decoding
  // error returns -1 and stops the test here.
  ASSERT_EQ(n, static_cast<int>(b64.size() / 4 * 3));
  decoded.resize(image.size());  // EVP_DecodeBlock keeps the padding's zero bytes
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(decoded == image);
}

TEST(ClassifyPhoto, SignedOutStillCallsWithABareBearer) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             FakeBackend::reply(
                 401, R"({"ok":false,"reason":"unauthorized","error":"Missing access token"})"));
  backend.start();
  auto client = client_for(backend.url());
  // The error text of this ok:false answer is kept although it is English, with the status added
  // behind it. The gateway's 401 in the table below has no error member and gets the client's
  // Dutch words instead.
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", ""),
            network_error("Missing access token (HTTP 401)", "unauthorized"));
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The header goes out as "Bearer "; the server may trim the trailing space.
  EXPECT_TRUE(seen[0].header("Authorization") == "Bearer " ||
              seen[0].header("Authorization") == "Bearer")
      << seen[0].header("Authorization");
}

// Every way an answer can fail says its cause in Dutch, without the service's code: the
// function's own Dutch words where its failure answer carries them, else the table's.
TEST(ClassifyPhoto, FailedAnswersSayTheirCauseInDutch) {
  using Handler = FakeBackend::Handler;
  // The returned handler runs long after this call has ended, so it captures by value. The two
  // pointers stay valid because the callers pass string literals.
  auto with_header = [](const char* name, const char* value, Handler then) -> Handler {
    return [=](const httplib::Request& req, httplib::Response& res) {
      res.set_header(name, value);
      then(req, res);
    };
  };
  struct Case {
    const char* name;
    Handler answer;
    const char* cause;
    // The full expected text. Redirects, error statuses and the relay failure end in the HTTP
    // status; unreadable, oversized and cut-off answers do not.
    std::string text;
  } cases[] = {
      {"an HTML page with 200",
       FakeBackend::reply(200, "<html><body>Aanmelden bij het wifi-netwerk</body></html>",
                          "text/html"),
       "unreadable", "de server gaf een onleesbaar antwoord"},
      {"JSON cut short", FakeBackend::reply(200, "{\"ok\": tru"), "unreadable",
       "de server gaf een onleesbaar antwoord"},
      {"a moved address",
       with_header("Location", "https://elders.example/", FakeBackend::reply(301, "")),
       "redirected",
       "de server verwijst naar een ander adres; het serveradres van Mirelune klopt niet (HTTP "
       "301)"},
      {"the function's own refusal",
       FakeBackend::reply(400,
                          R"({"ok":false,"reason":"bad_request","error":"de afbeelding is leeg"})"),
       "refused_request", "de afbeelding is leeg (HTTP 400)"},
      // A refused token, which the caller may renew: not so a refused right.
      {"the gateway's refusal, in English",
       FakeBackend::reply(401, R"({"code":401,"message":"Invalid JWT"})"), "unauthorized",
       "de server weigert de aanmelding; log opnieuw in (HTTP 401)"},
      {"no right to it", FakeBackend::reply(403, R"({"code":403,"message":"Forbidden"})"),
       "forbidden", "de server geeft geen toegang tot de classificatie (HTTP 403)"},
      {"no such function", FakeBackend::reply(404, R"(["not","an","object"])"), "not_found",
       "de server kent de gevraagde dienst niet (HTTP 404)"},
      {"too many requests", FakeBackend::reply(429, R"({"reason":"rate_limited"})"), "rate_limited",
       "de server krijgt te veel aanvragen; probeer het over een paar minuten opnieuw (HTTP 429)"},
      {"a fault on the server", FakeBackend::reply(500, "Internal Server Error", "text/plain"),
       "server_error", "er ging iets mis op de server (HTTP 500)"},
      {"the gateway's HTML page",
       FakeBackend::reply(502, "<html><h1>502 Bad Gateway</h1></html>", "text/html"), "unavailable",
       "de server is tijdelijk niet beschikbaar (HTTP 502)"},
      {"the gateway in between", FakeBackend::reply(504, ""), "unavailable",
       "de server is tijdelijk niet beschikbaar (HTTP 504)"},
      {"the relay's own failure",
       with_header("x-relay-error", "true", FakeBackend::reply(200, R"({"ok":true})")),
       "relay_error", "de server kon de classificatiefunctie niet bereiken (HTTP 200)"},
      // Beyond the client's limit: the server answered, it is not out of reach.
      {"an answer too large", FakeBackend::reply(200, std::string(2u << 20, ' ')), "too_large",
       "het antwoord van de server is te groot"},
      {"an answer cut off",
       [](const httplib::Request&, httplib::Response& res) {
         // Announces 1000 bytes but delivers six, so the client sees a transfer that ended early
         // and must not report it as unreadable JSON.
         res.set_content_provider(1000, "application/json",
                                  [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    sink.write("{\"ok\":", 6);
                                    return false;  // the connection ends here
                                  });
       },
       "broken", "de verbinding met de server werd verbroken"},
  };
  // Some rows fix which sign wins: the relay header outweighs a 200 with ok:true, and a 404 is
  // judged by its status although its body is an array. The cause is not simply the body's reason
  // either: bad_request becomes refused_request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.on("POST", "/functions/v1/classify-photo", c.answer);
    backend.start();
    EXPECT_EQ(client_for(backend.url())->classify_photo("x", "image/jpeg", "p", "t"),
              network_error(c.text, c.cause));
  }
}

// A 200 answer that parses is no failure, whatever its JSON type, so callers of classify_photo
// must be ready for an array, a string or null.
TEST(ClassifyPhoto, JsonThatIsNotAnObjectPassesUnchanged) {
  FakeBackend backend;
  int n = 0;
  backend.on("POST", "/functions/v1/classify-photo",
             [&n](const httplib::Request&, httplib::Response& res) {
               const char* bodies[] = {"[1,2]", "\"tekst\"", "null",
                                       R"({"ok":true,"output":"Feest - Taart"})"};
               // The counter pairs each answer with the call of the same position, so the four
               // calls below must stay in the order of bodies. A fifth request, a retry included,
               // would need a fifth entry.
               res.set_content(bodies[n++], "application/json");
             });
  backend.start();
  auto client = client_for(backend.url());
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t"), json::parse("[1,2]"));
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t"), json("tekst"));
  EXPECT_TRUE(client->classify_photo("x", "image/jpeg", "p", "t").is_null());
  // No tokens_used: nothing is added.
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t").dump(),
            R"({"ok":true,"output":"Feest - Taart"})");
}

TEST(ClassifyPhoto, NoAnswerWithinTheBoundIsANetworkError) {
  testing::HangingBackend silent;
  AccountClientOptions opts;
  opts.function_timeout = 300ms;
  auto client = client_for(silent.url(), opts);
  // Taken after the client is built, so that only the call itself is measured.
  const auto start = std::chrono::steady_clock::now();
  const json answer = client->classify_photo("x", "image/jpeg", "p", "t");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, network_error("de server antwoordde niet op tijd", "timed_out"));
  EXPECT_GE(took, 250ms);  // libcurl measures on its own clock
  // Wide enough for a heavily loaded machine, yet it still fails a call that ignores the 300 ms
  // bound.
  EXPECT_LT(took, 5s);
}

TEST(ClassifyPhoto, NoServerIsANetworkError) {
  std::string url;
  {
    // Lives only inside this block: its end gives the port up, and the address has to be copied to
    // the outer string before that.
    testing::HangingBackend gone;  // a port that was free a moment ago
    url = gone.url();
  }
  const json answer = client_for(url)->classify_photo("x", "i", "p", "t");
  // Nothing takes connections there: refused, which a run counts as out of reach.
  EXPECT_EQ(answer, network_error("de server weigert de verbinding", "refused"));
}

// Up to four workers and a rename share the one client; each gets its own answer.
TEST(ClassifyPhotoConcurrency, ParallelCallsGetTheirOwnAnswers) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             [](const httplib::Request& req, httplib::Response& res) {
               const json body = json::parse(req.body);
               // Echoes the prompt, so an answer tells which call it belongs to. The handler keeps
               // no state of its own and can serve several requests at once.
               res.set_content(json{{"ok", true}, {"output", body["prompt_text"]}}.dump(),
                               "application/json");
             });
  backend.start();
  auto client = client_for(backend.url());
  std::atomic<int> right{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the count is
    // final before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 5; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          // Unique for each call, such as "3/2" for the third call of thread 3, so an answer
          // handed to the wrong thread cannot match.
          const std::string prompt = std::to_string(t) + "/" + std::to_string(i);
          // A failure object has no output member; value() then yields the empty string, which
          // matches no prompt, and the call goes uncounted. Five threads with six calls each make
          // the 30 expected below.
          if (client->classify_photo("img", "image/jpeg", prompt, "tok").value("output", "") ==
              prompt)
            ++right;
        }
      });
  }
  EXPECT_EQ(right.load(), 30);
}

}  // namespace
}  // namespace mirelune
