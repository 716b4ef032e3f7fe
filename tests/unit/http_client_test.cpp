// Kept connections: calls after the first reuse one, also from several threads at once, and a
// connection the server has since closed costs the next call nothing but a fresh connect.
#include "auth/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "fake_backend.hpp"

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
    ASSERT_TRUE(answer) << answer.error();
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
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "ja");
  client.reset();  // before the server, which would otherwise wait for the connection
}

}  // namespace
}  // namespace mirelune
