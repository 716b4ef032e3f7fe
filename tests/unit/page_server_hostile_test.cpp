// The page server under hostile load: clients that trickle their heads, never finish them, or
// send bodies before proving who they are must not keep the page from its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "http_probe.hpp"
#include "platform/file_system.hpp"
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
  void start(PageServerOptions options) { start_server(std::move(options), browser()); }
  void start_server(PageServerOptions options, bool with_bridge) {
    fs::create_directories(fs::path(dir.path()) / "ui");
    std::ofstream(fs::path(dir.path()) / "ui" / "index.html") << "<!doctype html><title>t</title>";
    options.root = (fs::path(dir.path()) / "ui").string();
    options.files = system_file_system();
    if (with_bridge) {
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

// Which Host and Origin a request names: one Host, and no Origin but the page's own.
TEST_P(HostileLoadTest, HeadsNamingAnotherHostOrOriginAreRefused) {
  start({});
  const std::string port = std::to_string(server->port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token =
      "X-Mirelune-Token: " + (browser() ? bridge->token() : std::string(64, '0')) + "\r\n";
  const std::string call = "POST /api/call HTTP/1.1\r\n";
  const std::string body = R"({"method":"poll_events"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;  // the call's in browser mode; a page file's in both
  };
  const Case cases[] = {
      {"the call as the page makes it", call + host + token + length, " 200 "},
      {"from the page's own origin",
       call + host + token + "Origin: http://127.0.0.1:" + port + "\r\n" + length, " 200 "},
      {"the right Host first, another after it",
       call + host + "Host: evil.example\r\n" + token + length, " 400 "},
      {"the same Host twice", call + host + host + token + length, " 400 "},
      {"a foreign origin", call + host + token + "Origin: http://evil.example\r\n" + length,
       " 403 "},
      {"another port of this machine",
       call + host + token + "Origin: http://127.0.0.1:" + std::to_string(server->port() + 1) +
           "\r\n" + length,
       " 403 "},
      {"an opaque origin", call + host + token + "Origin: null\r\n" + length, " 403 "},
      {"a page file with two Hosts", "GET /index.html HTTP/1.1\r\n" + host + host, " 400 "},
      {"a page file for a foreign origin",
       "GET /index.html HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n", " 403 "},
      {"a page file for the page", "GET /index.html HTTP/1.1\r\n" + host, " 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSocket socket(server->port());
    ASSERT_TRUE(socket.valid());
    const bool post = c.head.starts_with("POST");
    ASSERT_TRUE(socket.send_all(c.head + "Connection: close\r\n\r\n" + (post ? body : "")));
    const std::string answer = socket.read_all();
    // Without the bridge a call is not found, unless the head was refused first.
    const bool refused_first = std::string_view(c.status) != " 200 ";
    const char* expected = browser() || !post || refused_first ? c.status : " 404 ";
    EXPECT_NE(answer.find(expected), std::string::npos) << answer.substr(0, 80);
  }
}

// More waiting connections than the server holds: the one that waited longest makes way, so a
// newcomer with a whole head is still served.
TEST_P(HostileLoadTest, BeyondTheWaitingCapTheLongestWaitingMakesWay) {
  PageServerOptions options;
  options.max_waiting = 8;
  start(std::move(options));
  std::vector<Probe> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_to(server->port()));
    ASSERT_TRUE(slow.back()->send_all("GET /index.html HTTP/1.1\r\n"));
  }
  expect_page_answers();
  // The first of them was closed for room, without an answer.
  ASSERT_TRUE(slow.front()->wait_readable(5s));
  char byte;
  EXPECT_EQ(slow.front()->receive(&byte, 1), 0);
}

// 200 clients that come straight back whenever the server cuts them: either trickling a head at
// a byte a second, or asking for the page once and then holding the kept-alive connection idle.
class Flood {
 public:
  enum class Kind { trickle, idle };
  Flood(int port, Kind kind, int count) : m_port(port), m_kind(kind) {
    m_clients.resize(static_cast<std::size_t>(count));
    for (auto& c : m_clients) open(c);
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Flood() {
    m_thread.request_stop();
    m_thread.join();
  }
  int reconnected() const { return m_reconnected.load(); }

 private:
  struct Client {
    Probe socket;
    std::size_t sent = 0;
  };
  void open(Client& c) {
    c.socket = connect_to(m_port);
    c.sent = 0;
    if (c.socket->valid() && m_kind == Kind::idle) {
      const std::string get =
          "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
          "\r\nConnection: keep-alive\r\n\r\n";
      c.socket->send_all(get);
    }
  }
  void run(std::stop_token stop) {
    const std::string head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto next_byte = Clock::now();
    std::vector<const ProbeSocket*> sockets(m_clients.size());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < m_clients.size(); ++i) sockets[i] = m_clients[i].socket.get();
      const std::vector<bool> ready = testing::wait_readable(sockets, 50ms);
      // Whatever the server sends is read and dropped; its end of the line brings the client back.
      for (std::size_t i = 0; i < m_clients.size(); ++i) {
        Client& c = m_clients[i];
        if (c.socket->valid() && !ready[i]) continue;
        char buf[4096];
        if (c.socket->valid() && c.socket->receive(buf, sizeof buf) > 0) continue;
        open(c);
        ++m_reconnected;
      }
      if (m_kind != Kind::trickle || Clock::now() < next_byte) continue;
      next_byte += 1s;
      for (auto& c : m_clients) {
        const char byte = c.sent < head.size() ? head[c.sent] : 'a';
        if (c.socket->send_all(std::string_view(&byte, 1))) ++c.sent;
      }
    }
  }

  int m_port;
  Kind m_kind;
  std::vector<Client> m_clients;
  std::atomic<int> m_reconnected{0};
  std::jthread m_thread;
};

class FloodTest : public HostileLoadTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, FloodTest, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "Trickling" : "IdleKeepAlive";
});

// With the deadlines the program runs with, the cut clients come back at once and keep every
// connection slot they can take; a call with the token is still answered within a second.
TEST_P(FloodTest, TwoHundredReturningClientsLeaveTheGoodCallAnswered) {
  const bool trickle = GetParam();
  // The deadlines the program runs with.
  start_server({}, true);
  ASSERT_TRUE(server);

  Flood flood(server->port(), trickle ? Flood::Kind::trickle : Flood::Kind::idle, 200);
  std::vector<double> took_ms;
  const auto until = Clock::now() + 4500ms;
  while (Clock::now() < until) {
    const auto begun = Clock::now();
    auto call =
        testing::http_post(server->port(), "/api/call", R"({"method":"poll_events"})", good());
    took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    ASSERT_TRUE(call);
    EXPECT_EQ(call.status, 200);
    std::this_thread::sleep_for(150ms);
  }
  std::sort(took_ms.begin(), took_ms.end());
  const double median = took_ms[took_ms.size() / 2], worst = took_ms.back();
  RecordProperty("median_ms", std::to_string(median));
  RecordProperty("worst_ms", std::to_string(worst));
  std::printf(
      "good call under the flood: median %.1f ms, worst %.1f ms over %zu calls, %d "
      "reconnections\n",
      median, worst, took_ms.size(), flood.reconnected());
  EXPECT_LT(worst, 1000.0);
  // The server did cut the flood and it came back: the calls were made under that churn.
  EXPECT_GT(flood.reconnected(), 0);
}

}  // namespace
}  // namespace mirelune
