// Kept connections: calls after the first reuse one, also from several threads at once, and a
// connection the server has since closed costs the next call nothing but a fresh connect.
#include "auth/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mirelune {
namespace {

// A loopback server that notes the client port of every request: one port, one connection.
class PortServer {
 public:
  explicit PortServer(int port = 0) {
    m_server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mutex);
        m_ports.insert(req.remote_port);
        ++m_requests;
      }
      res.set_content("ja", "text/plain");
    });
    m_server.set_keep_alive_max_count(1000);
    // The server waits this long for a kept connection's next request before it can stop.
    m_server.set_keep_alive_timeout(1);
    m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                       : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the loop would never end.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PortServer() {
    m_server.stop();
    m_thread.join();
  }
  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
  std::size_t connections() const {
    std::lock_guard lock(m_mutex);
    return m_ports.size();
  }
  int requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::set<int> m_ports;
  int m_requests = 0;
  std::thread m_thread;
};

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  r.timeout = std::chrono::milliseconds(10'000);
  return r;
}

TEST(HttpClientConnections, CallsOneAfterAnotherShareOneConnection) {
  PortServer server;
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto answer = client.perform(get(server.url()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "ja");
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClientConcurrency, ThreadsAtOnceEachGetTheirAnswerOnAFewConnections) {
  PortServer server;
  HttpClient client;
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto answer = client.perform(get(server.url()));
          if (answer && answer->status == 200 && answer->body == "ja") ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(server.requests(), kThreads * kCalls);
  // One connection per thread that ran at once, not one per call.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClientConnections, AConnectionTheServerClosedIsReplaced) {
  auto client = std::make_unique<HttpClient>();
  auto first = std::make_unique<PortServer>();
  const int port = first->port();
  ASSERT_TRUE(client->perform(get(first->url())));
  first.reset();  // the server has gone, and its end of the kept connection with it
  PortServer second(port);
  if (second.port() != port) GTEST_SKIP() << "the port was taken in between";
  auto answer = client->perform(get(second.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "ja");
  client.reset();  // before the server, which would otherwise wait for the connection
}

}  // namespace
}  // namespace mirelune
