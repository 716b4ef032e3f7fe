// The HTTP client on WinHTTP against a peer on the Linux side of wine (tests/windows/http_peer.py,
// started by scripts/test-windows, which names it in MIRELUNE_TEST_HTTP_PEER): what goes out,
// what comes back, the bounds, the failures with their causes in Dutch, a call abandoned from
// outside, kept connections, and the account client's classification call on top of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "auth/account_client.hpp"
#include "auth/http_client.hpp"
#include "common/json.hpp"

namespace mirelune {
namespace {

using std::chrono::milliseconds;

class HttpClientWin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("MIRELUNE_TEST_HTTP_PEER");
    if (!peer || !*peer) GTEST_SKIP() << "no peer: run through scripts/test-windows";
    base = peer;
  }
  ClientRequest request(const std::string& path, milliseconds timeout = milliseconds(10'000)) {
    ClientRequest r;
    r.url = base + path;
    r.timeout = timeout;
    return r;
  }
  // The peer's account of a request it answered.
  static json seen(const std::expected<ClientResponse, TransportFailure>& answer) {
    if (!answer) return json();
    return json::parse(answer->body, nullptr, false);
  }

  std::string base;
  HttpClient client;
};

TEST_F(HttpClientWin, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  ClientRequest post = request("/functions/v1/iets?x=1&y=%C3%AB");
  post.method = "POST";
  post.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  post.body = R"({"naam":"Zoë"})";
  auto answer = client.perform(post);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("x-peer"), "ja");  // names lower-cased
  EXPECT_EQ(answer->header("content-type"), "application/json");
  const json s = seen(answer);
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["path"], "/functions/v1/iets");
  EXPECT_EQ(s["query"], "x=1&y=%C3%AB");
  EXPECT_EQ(s["body"], "{\"naam\":\"Zo\xC3\xAB\"}");
  EXPECT_EQ(s["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(s["headers"]["user-agent"], std::string("mirelune/") + MIRELUNE_VERSION);
  EXPECT_EQ(s["headers"]["content-length"], std::to_string(post.body.size()));

  // A GET carries no body; an empty POST says so.
  const json get = seen(client.perform(request("/echo")));
  EXPECT_EQ(get["method"], "GET");
  EXPECT_FALSE(get["headers"].contains("content-length") &&
               get["headers"]["content-length"] != "0");
  ClientRequest empty = request("/echo");
  empty.method = "POST";
  EXPECT_EQ(seen(client.perform(empty))["headers"]["content-length"], "0");
}

TEST_F(HttpClientWin, EveryStatusIsAnAnswerAndNothingIsFollowedOrKept) {
  for (long status : {201L, 400L, 404L, 500L}) {
    auto answer = client.perform(request("/status/" + std::to_string(status)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "status " + std::to_string(status));
  }
  auto redirect = client.perform(request("/redirect"));
  ASSERT_TRUE(redirect) << redirect.error();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("location"), "/echo");

  ASSERT_TRUE(client.perform(request("/cookie")));
  EXPECT_FALSE(seen(client.perform(request("/echo")))["headers"].contains("cookie"));
}

TEST_F(HttpClientWin, FailuresSayWhyInDutchWithinTheirBound) {
  // Port 1, where nothing listens on a test machine.
  const auto colon = base.rfind(':');
  const std::string closed = base.substr(0, colon + 1) + "1";
  HttpClient small(HttpClientOptions{.max_response_bytes = 1000});
  struct Case {
    const char* what;
    const HttpClient* via;
    std::string url;
    milliseconds timeout;
    CallFailure cause;
    std::string error;  // "" = an answer
  } cases[] = {
      {"no answer in time", &client, base + "/hold/5000", milliseconds(400), CallFailure::timed_out,
       "de server antwoordde niet op tijd"},
      {"an answer that never ends", &client, base + "/drip", milliseconds(700),
       CallFailure::timed_out, "de server antwoordde niet op tijd"},
      {"dropped", &client, base + "/drop", milliseconds(5000), CallFailure::broken,
       "de verbinding met de server werd verbroken"},
      {"nobody listening", &client, closed, milliseconds(5000), CallFailure::unreachable,
       "de server is niet bereikbaar"},
      // A lookup goes to the machine's resolver, which can be slow on a loaded machine.
      {"no such host", &client, "http://niet-bestaand.invalid/echo", milliseconds(20'000),
       CallFailure::unknown_host, "het adres van de server is onbekend"},
      {"not http", &client, "ftp://127.0.0.1/x", milliseconds(5000), CallFailure::other,
       "netwerkfout (ongeldig adres)"},
      {"TLS to a server that speaks none", &client, "https" + base.substr(4) + "/echo",
       milliseconds(5000), CallFailure::insecure,
       "de beveiligde verbinding met de server is mislukt"},
      {"just within the size", &small, base + "/size/1000", milliseconds(5000), CallFailure::other,
       ""},
      {"beyond the size", &small, base + "/size/1001", milliseconds(5000), CallFailure::too_large,
       "het antwoord van de server is te groot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientRequest r;
    r.url = c.url;
    r.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    auto answer = c.via->perform(r);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body.size(), 1000u);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().cause, c.cause);
      EXPECT_EQ(answer.error().text, c.error);
    }
    // The call's own bound, with room for a slow machine, but well short of the peer's hold.
    EXPECT_LT(took, c.timeout + milliseconds(2000));
  }
}

// The caller gives up a few checks into a call that the peer holds for seconds, at each of the
// steps a request waits in: the call ends then, as cancelled, and the next call is answered.
TEST_F(HttpClientWin, AnAbandonedCallEndsAtItsNextCheck) {
  for (const char* path : {"/hold/5000", "/drip"}) {
    SCOPED_TRACE(path);
    std::atomic<int> asked{0};
    ClientRequest r = request(path, milliseconds(20'000));
    r.abandon = [&] { return ++asked > 5; };
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.perform(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().cause, CallFailure::cancelled);
    EXPECT_EQ(answer.error().text, "geannuleerd");
    EXPECT_LT(took, milliseconds(3000));
  }
  auto next = client.perform(request("/echo"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpClientWin, CallsReuseKeptConnectionsAlsoFromSeveralThreads) {
  std::set<int> ports;
  for (int i = 0; i < 5; ++i)
    ports.insert(seen(client.perform(request("/echo"))).value("client_port", 0));
  EXPECT_EQ(ports.size(), 1u);

  constexpr int kThreads = 4, kCalls = 10;
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::set<int> thread_ports;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          const json s = seen(client.perform(request("/echo")));
          if (!s.is_object()) continue;
          ++answered;
          std::lock_guard lock(mutex);
          thread_ports.insert(s["client_port"].get<int>());
        }
      });
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_LE(thread_ports.size(), std::size_t(kThreads) + 1);
}

TEST_F(HttpClientWin, ClassificationCallGoesOutAsOnLinux) {
  AccountClient account(BackendConfig{base, "sb_publishable_test", ""}, nullptr);
  const json answer =
      account.classify_photo("\xFF\xD8 beeld", "image/jpeg", "Kies \"iets\"", "tok");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["method"], "POST");
  EXPECT_EQ(answer["path"], "/functions/v1/classify-photo");
  EXPECT_EQ(answer["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(answer["headers"]["apikey"], "sb_publishable_test");
  EXPECT_EQ(
      answer["body"],
      R"({"image_base64":"/9ggYmVlbGQ=","media_type":"image/jpeg","prompt_text":"Kies \"iets\""})");

  // No server at all: the failure answer, with its cause.
  AccountClient nowhere(BackendConfig{base.substr(0, base.rfind(':') + 1) + "1", "k", ""}, nullptr);
  const json failed = nowhere.classify_photo("x", "image/jpeg", "p", "");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "network_error");
  EXPECT_EQ(failed["error"], "de server is niet bereikbaar");
  EXPECT_EQ(failed["cause"], "unreachable");
}

}  // namespace
}  // namespace mirelune
