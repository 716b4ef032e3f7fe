// The classification call: the request it sends, and every way its answer can go wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth/account_client.hpp"
#include "fake_backend.hpp"

namespace mirelune {
namespace {

using testing::FakeBackend;
using namespace std::chrono_literals;

const std::string kKey = "sb_publishable_test_key_0123456789abcdefghijkl";

std::unique_ptr<AccountClient> client_for(const std::string& url, AccountClientOptions opts = {}) {
  auto config = validate_backend_config({url, kKey, ""});
  return std::make_unique<AccountClient>(*config, nullptr, opts);
}

json network_error(const std::string& text) {
  return {{"ok", false}, {"reason", "network_error"}, {"error", text}};
}
// A refused access token says so, so that the caller can renew it.
json token_refused(const std::string& text) {
  json answer = network_error(text);
  answer["unauthorized"] = true;
  return answer;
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
  ASSERT_EQ(seen.size(), 1u);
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
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  client->classify_photo(image, "image/png", "p", "t");
  const json body = json::parse(backend.seen().at(0).body);
  const std::string b64 = body["image_base64"];
  EXPECT_EQ(b64.size(), 4 * ((image.size() + 2) / 3));
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  EXPECT_TRUE(b64.ends_with("=="));
  std::string decoded(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_EQ(n, static_cast<int>(b64.size() / 4 * 3));
  decoded.resize(image.size());  // EVP_DecodeBlock keeps the padding's zero bytes
  EXPECT_TRUE(decoded == image);
}

TEST(ClassifyPhoto, SignedOutStillCallsWithABareBearer) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             FakeBackend::reply(
                 401, R"({"ok":false,"reason":"unauthorized","error":"Missing access token"})"));
  backend.start();
  auto client = client_for(backend.url());
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", ""),
            token_refused("HTTP 401: unauthorized (Missing access token)"));
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The header goes out as "Bearer "; the server may trim the trailing space.
  EXPECT_TRUE(seen[0].header("Authorization") == "Bearer " ||
              seen[0].header("Authorization") == "Bearer")
      << seen[0].header("Authorization");
}

TEST(ClassifyPhoto, FailedCallsBecomeNetworkErrorsThatSayWhy) {
  struct Case {
    int status;
    std::string body;
    json answer;
  } cases[] = {
      {400, R"({"ok":false,"reason":"bad_request","error":"media_type"})",
       network_error("HTTP 400: bad_request (media_type)")},
      {401, R"({"code":401,"message":"Invalid JWT"})", token_refused("HTTP 401: Invalid JWT")},
      {403, R"({"code":403,"message":"Forbidden"})", network_error("HTTP 403: Forbidden")},
      {429, R"({"reason":"rate_limited"})", network_error("HTTP 429: rate_limited")},
      {500, "Internal Server Error", network_error("HTTP 500")},
      {404, R"(["not","an","object"])", network_error("HTTP 404")},
      {504, "", network_error("HTTP 504")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeBackend backend;
    backend.on("POST", "/functions/v1/classify-photo", FakeBackend::reply(tc.status, tc.body));
    backend.start();
    EXPECT_EQ(client_for(backend.url())->classify_photo("x", "image/jpeg", "p", "t"), tc.answer);
  }
}

TEST(ClassifyPhoto, AnswerThatIsNotJsonIsANetworkErrorButOtherJsonPassesUnchanged) {
  FakeBackend backend;
  int n = 0;
  backend.on("POST", "/functions/v1/classify-photo",
             [&n](const httplib::Request&, httplib::Response& res) {
               const char* bodies[] = {"{\"ok\": tru", "[1,2]", "\"tekst\"", "null",
                                       R"({"ok":true,"output":"Feest - Taart"})"};
               res.set_content(bodies[n++], "application/json");
             });
  backend.start();
  auto client = client_for(backend.url());

  const json broken = client->classify_photo("x", "image/jpeg", "p", "t");
  EXPECT_EQ(broken.value("reason", ""), "network_error");
  EXPECT_NE(broken.value("error", "").find("parse error"), std::string::npos) << broken.dump();
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t"), json::parse("[1,2]"));
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t"), json("tekst"));
  EXPECT_TRUE(client->classify_photo("x", "image/jpeg", "p", "t").is_null());
  // No tokens_used: nothing is added.
  EXPECT_EQ(client->classify_photo("x", "image/jpeg", "p", "t").dump(),
            R"({"ok":true,"output":"Feest - Taart"})");
}

TEST(ClassifyPhoto, RelayFailureIsANetworkError) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_header("x-relay-error", "true");
               res.set_content(R"({"ok":true})", "application/json");
             });
  backend.start();
  EXPECT_EQ(client_for(backend.url())->classify_photo("x", "image/jpeg", "p", "t"),
            network_error("HTTP 200: relay error"));
}

// A socket that accepts connections in the kernel but never reads or answers.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(ClassifyPhoto, NoAnswerWithinTheBoundIsANetworkError) {
  SilentServer silent;
  AccountClientOptions opts;
  opts.function_timeout = 300ms;
  auto client = client_for("http://127.0.0.1:" + std::to_string(silent.port), opts);
  const auto start = std::chrono::steady_clock::now();
  const json answer = client->classify_photo("x", "image/jpeg", "p", "t");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.value("reason", ""), "network_error");
  EXPECT_EQ(answer.value("error", ""), "de server antwoordde niet op tijd") << answer.dump();
  EXPECT_GE(took, 250ms);  // libcurl measures on its own clock
  EXPECT_LT(took, 5s);
}

TEST(ClassifyPhoto, NoServerIsANetworkError) {
  int port;
  {
    SilentServer gone;  // a port that was free a moment ago
    port = gone.port;
  }
  const json answer =
      client_for("http://127.0.0.1:" + std::to_string(port))->classify_photo("x", "i", "p", "t");
  EXPECT_EQ(answer.value("reason", ""), "network_error");
  EXPECT_EQ(answer.value("error", ""), "geen verbinding met de server");  // Dutch, not libcurl's
  EXPECT_EQ(answer.value("unreachable", false), true);  // no answer at all, not a refusal
}

// Up to four workers and a rename share the one client; each gets its own answer.
TEST(ClassifyPhotoConcurrency, ParallelCallsGetTheirOwnAnswers) {
  FakeBackend backend;
  backend.on("POST", "/functions/v1/classify-photo",
             [](const httplib::Request& req, httplib::Response& res) {
               const json body = json::parse(req.body);
               res.set_content(json{{"ok", true}, {"output", body["prompt_text"]}}.dump(),
                               "application/json");
             });
  backend.start();
  auto client = client_for(backend.url());
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 5; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          const std::string prompt = std::to_string(t) + "/" + std::to_string(i);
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
