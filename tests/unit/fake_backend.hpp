#pragma once
// A loopback HTTP server for account-client tests: answers with the handlers the test sets
// and records every request it received.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirelune::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's end: one port, one connection

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

class FakeBackend {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // port 0: any free one; port() is -1 when the one asked for is taken.
  explicit FakeBackend(int port = 0) {
    // A kept connection holds the server's stop back this long at most.
    m_server.set_keep_alive_timeout(1);
    m_server.set_keep_alive_max_count(1000);
    m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                       : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
  }
  ~FakeBackend() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  // Handlers must be set before start().
  void on(const std::string& method, const std::string& pattern, Handler handler) {
    // Recorded before the answer goes out, so the test sees it once its call returns.
    auto h = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({req.method,
                          req.path,
                          {req.params.begin(), req.params.end()},
                          req.headers,
                          req.body,
                          req.remote_port});
      }
      handler(req, res);
    };
    if (method == "GET")
      m_server.Get(pattern, h);
    else if (method == "POST")
      m_server.Post(pattern, h);
    else if (method == "PUT")
      m_server.Put(pattern, h);
  }
  void start() {
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the loop would never end.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  static Handler reply(int status, std::string body, std::string type = "application/json") {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    };
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<SeenRequest> m_seen;
};

}  // namespace mirelune::testing
