// Kept connections: calls after the first reuse one, also from several threads at once, and a
// connection the server has since closed costs the next call nothing but a fresh connect.
#include "auth/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <cerrno>

#include "fake_backend.hpp"
#include "hanging_backend.hpp"

namespace mirelune {
namespace {

using testing::FakeBackend;

std::unique_ptr<FakeBackend> started_server(int port = 0) {
  auto server = std::make_unique<FakeBackend>(port);
  if (server->port() > 0) {
    server->on("GET", "/", FakeBackend::reply(200, "ja", "text/plain"));
    server->start();
  }
  return server;
}

std::size_t connections(const FakeBackend& server) {
  std::set<int> ports;
  for (const auto& r : server.seen()) ports.insert(r.remote_port);
  return ports.size();
}

ClientRequest get(const FakeBackend& server) {
  ClientRequest r;
  r.url = server.url() + "/";
  r.timeout = std::chrono::milliseconds(10'000);
  return r;
}

TEST(HttpClientConnections, CallsOneAfterAnotherShareOneConnection) {
  auto server = started_server();
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto answer = client.perform(get(*server));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "ja");
  }
  EXPECT_EQ(connections(*server), 1u);
}

TEST(HttpClientConcurrency, ThreadsAtOnceEachGetTheirAnswerOnAFewConnections) {
  auto server = started_server();
  HttpClient client;
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto answer = client.perform(get(*server));
          if (answer && answer->status == 200 && answer->body == "ja") ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(server->seen().size(), std::size_t(kThreads * kCalls));
  // One connection per thread that ran at once, not one per call.
  EXPECT_LE(connections(*server), static_cast<std::size_t>(kThreads));
}

TEST(HttpClientConnections, AConnectionTheServerClosedIsReplaced) {
  auto client = std::make_unique<HttpClient>();
  auto first = started_server();
  const int port = first->port();
  ASSERT_TRUE(client->perform(get(*first)));
  first.reset();  // the server has gone, and its end of the kept connection with it
  auto second = started_server(port);
  if (second->port() != port) GTEST_SKIP() << "the port was taken in between";
  auto answer = client->perform(get(*second));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "ja");
  client.reset();  // before the server, which would otherwise wait for the connection
}

// A call that its caller abandons ends then, not at its time-out, and takes its connection with
// it; the client goes on with the next call.
TEST(HttpClientAbandon, AnAbandonedCallEndsAtOnce) {
  testing::HangingBackend hanging;
  HttpClient client;
  std::atomic<bool> give_up{false};
  ClientRequest request;
  request.url = hanging.url() + "/";
  request.timeout = std::chrono::seconds(60);
  request.abandon = [&] { return give_up.load(); };
  std::expected<ClientResponse, TransportFailure> answer;
  std::chrono::steady_clock::duration took{};
  std::jthread call([&] { answer = client.perform(request); });
  ASSERT_TRUE(hanging.wait_requests(1));
  const auto asked = std::chrono::steady_clock::now();
  give_up = true;
  call.join();
  took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, CallFailure::cancelled);
  EXPECT_EQ(answer.error().text, "geannuleerd");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(hanging.wait_closed(1));

  auto server = started_server();
  auto next = client.perform(get(*server));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->body, "ja");
}

// libcurl's results, each to its cause and Dutch text.
TEST(HttpClientFailures, EachTransportFailureHasItsCause) {
  struct Case {
    CURLcode code;
    long os_errno;
    CallFailure cause;
    std::string text;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, CallFailure::refused,
       "de server weigert de verbinding"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, CallFailure::unreachable,
       "de server is niet bereikbaar"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, CallFailure::unreachable,
       "de server is niet bereikbaar"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, CallFailure::unknown_host,
       "het adres van de server is onbekend"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, CallFailure::unknown_proxy,
       "het adres van de proxy is onbekend"},
      {CURLE_OPERATION_TIMEDOUT, 0, CallFailure::timed_out, "de server antwoordde niet op tijd"},
      {CURLE_RECV_ERROR, ECONNRESET, CallFailure::broken,
       "de verbinding met de server werd verbroken"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, CallFailure::insecure,
       "de beveiligde verbinding met de server is mislukt"},
      {CURLE_ABORTED_BY_CALLBACK, 0, CallFailure::cancelled, "geannuleerd"},
      // A rare one keeps libcurl's words behind the Dutch lead.
      {CURLE_UNSUPPORTED_PROTOCOL, 0, CallFailure::other,
       "netwerkfout (Protocol \"x\" not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    const TransportFailure f = transport_failure_of(
        c.code, c.os_errno,
        c.code == CURLE_UNSUPPORTED_PROTOCOL ? "Protocol \"x\" not supported" : "");
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.text, c.text);
    // No answer at all from the server, as against one that said no.
    EXPECT_EQ(call_failure_info(f.cause).transport,
              c.cause != CallFailure::cancelled && c.cause != CallFailure::other);
  }
}

}  // namespace
}  // namespace mirelune
