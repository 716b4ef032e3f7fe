// The page server under hostile load: clients that trickle their heads, never finish them, or
// send bodies before proving who they are must not keep the page from its answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "http_probe.hpp"
#include "shell/browser_bridge.hpp"
#include "temp_dir.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ProbeSocket;
using Probe = std::unique_ptr<ProbeSocket>;

Probe connect_to(int port) {
  return std::make_unique<ProbeSocket>(port);
}

// Keeps `count` connections open that send their request head one byte at a time and never
// finish it; a connection the server ends is replaced at once.
class Tricklers {
 public:
  Tricklers(int port, int count) : m_port(port) {
    for (int i = 0; i < count; ++i) m_sockets.push_back(connect_to(port));
    m_thread = std::jthread([this](std::stop_token stop) {
      const std::string head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      std::size_t step = 0;
      while (!stop.stop_requested()) {
        for (auto& socket : m_sockets) {
          char byte = step < head.size() ? head[step] : 'a';
          if (!socket->send_all(std::string_view(&byte, 1))) {
            socket = connect_to(m_port);
            ++m_replaced;
          }
        }
        ++step;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Tricklers() {
    m_thread.request_stop();
    m_thread.join();
  }
  int replaced() const { return m_replaced.load(); }

 private:
  int m_port;
  std::vector<Probe> m_sockets;
  std::atomic<int> m_replaced{0};
  std::jthread m_thread;
};

// Browser mode (the bridge over HTTP) or window mode (files only), as the program sets them up.
class HostileLoadTest : public ::testing::TestWithParam<bool> {
 protected:
  bool browser() const { return GetParam(); }
  void start(PageServerOptions options) {
    fs::create_directories(fs::path(dir.path()) / "ui");
    std::ofstream(fs::path(dir.path()) / "ui" / "index.html") << "<!doctype html><title>t</title>";
    options.root = fs::path(dir.path()) / "ui";
    if (browser()) {
      bridge = std::make_unique<BrowserBridge>(
          [](std::string_view, const json&) -> std::expected<json, std::string> {
            return json::array();
          },
          [](const std::string&) {}, *make_token());
      serve_bridge(options, *bridge);
    }
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }
  testing::Fields good() const {
    return {{"X-Mirelune-Token", bridge->token()},
            {"Host", "127.0.0.1:" + std::to_string(server->port())}};
  }
  // The page and (in browser mode) a call, each answered within a second.
  void expect_page_answers() {
    auto begun = Clock::now();
    auto page = testing::http_get(server->port(), "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(Clock::now() - begun, 1s);
    if (!browser()) return;
    begun = Clock::now();
    auto call =
        testing::http_post(server->port(), "/api/call", R"({"method":"poll_events"})", good());
    ASSERT_TRUE(call);
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body, R"({"ok":true,"result":[]})");
    EXPECT_LT(Clock::now() - begun, 1s);
  }

  testing::TempDir dir;
  std::unique_ptr<BrowserBridge> bridge;
  std::unique_ptr<PageServer> server;
};

INSTANTIATE_TEST_SUITE_P(Modes, HostileLoadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Browser" : "Window"; });

TEST_P(HostileLoadTest, FiftySlowConnectionsLeaveThePageAnswering) {
  PageServerOptions options;
  options.head_deadline = 1500ms;  // so that the slow ones are cut off and return during the test
  start(std::move(options));
  Tricklers slow(server->port(), 50);
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    expect_page_answers();
    if (HasFailure()) return;
    std::this_thread::sleep_for(200ms);
  }
  // The head deadline ended some and they came back: the page answered throughout.
  EXPECT_GT(slow.replaced(), 0);
}

TEST_P(HostileLoadTest, TheDeadlineCoversTheWholeHeadNotEachByte) {
  PageServerOptions options;
  options.head_deadline = 500ms;
  start(std::move(options));
  ProbeSocket socket(server->port());
  ASSERT_TRUE(socket.valid());
  // Sent in full this head would take ten seconds; the server ends it long before.
  const std::string head(200, 'G');
  const auto begun = Clock::now();
  bool cut_off = false;
  for (char byte : head) {
    if (!socket.send_all(std::string_view(&byte, 1))) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut_off);
  EXPECT_LT(Clock::now() - begun, 5s);
}

TEST_P(HostileLoadTest, BodiesAreRefusedBeforeTheyAreRead) {
  start({});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;     // in browser mode; window mode has no bridge at all
    std::string body = {};  // sent only where the server reads it
  };
  const std::string token = browser() ? bridge->token() : std::string(64, '0');
  const Case cases[] = {
      {"no token, a 60 MB body announced",
       "POST /api/call HTTP/1.1\r\n" + host + "Content-Length: 60000000\r\n\r\n", " 403 "},
      {"wrong Host",
       "POST /api/call HTTP/1.1\r\nHost: evil.example:80\r\nX-Mirelune-Token: " + token +
           "\r\nContent-Length: 60000000\r\n\r\n",
       " 403 "},
      // Admitted, so the library reads it to discard it (never keeping it) and answers.
      {"token, but the body over the limit",
       "POST /api/call HTTP/1.1\r\n" + host + "X-Mirelune-Token: " + token +
           "\r\nContent-Length: 9000000\r\n\r\n",
       " 413 ", std::string(9000000, ' ')},
      {"another method", "PUT /api/call HTTP/1.1\r\n" + host + "Content-Length: 60000000\r\n\r\n",
       " 405 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSocket socket(server->port());
    ASSERT_TRUE(socket.valid());
    const auto begun = Clock::now();
    ASSERT_TRUE(socket.send_all(c.head));
    if (browser()) socket.send_all(c.body);
    const std::string answer = socket.read_all();
    const bool put = c.head.starts_with("PUT");
    const char* expected = browser() || put ? c.status : " 404 ";
    EXPECT_NE(answer.find(expected), std::string::npos) << answer.substr(0, 80);
    EXPECT_LT(Clock::now() - begun, 3s);
  }
}

}  // namespace
}  // namespace mirelune
