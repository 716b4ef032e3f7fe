#pragma once
// Runs scripts/local-backend as a child process for integration tests and benchmarks: a data
// folder (a fresh one of its own unless given), optionally with confirmed sign-ups, a scripted
// answer table, a latency and a shorter lifetime of access tokens. Its standard error goes to
// backend.log in the data folder. Stopped with SIGTERM to its process group when the object goes.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace mirelune::test_support {

class LocalBackendProcess {
 public:
  struct Options {
    std::string repo_dir{};  // where scripts/local-backend lies
    std::string data_dir{};  // created when missing; "" for a fresh folder of its own
    std::optional<std::string> scripted{};  // JSON text of the answer table
    std::optional<int> latency_ms{};
    bool confirm_signups = false;
    std::optional<int> token_lifetime_s{};
  };

  explicit LocalBackendProcess(Options options) : m_options(std::move(options)) {
    if (m_options.data_dir.empty()) {
      m_own_dir.emplace();
      m_options.data_dir = *m_own_dir / "backend";
      m_table_path = *m_own_dir / "scripted.json";
    } else {
      m_table_path = m_options.data_dir + ".scripted.json";
    }
  }
  ~LocalBackendProcess() { stop(); }
  LocalBackendProcess(const LocalBackendProcess&) = delete;
  LocalBackendProcess& operator=(const LocalBackendProcess&) = delete;

  // Starts the process and waits (up to `timeout`) for its two address lines. The error text
  // says what went wrong, followed by what the backend wrote to standard error.
  std::optional<std::string> start(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (m_pid > 0) return "the local backend is already running";
    std::error_code ec;
    std::filesystem::create_directories(m_options.data_dir, ec);
    if (ec) return "cannot create " + m_options.data_dir + ": " + ec.message();

    std::vector<std::string> args = {m_options.repo_dir + "/scripts/local-backend", "--port", "0",
                                     "--data", m_options.data_dir};
    if (m_options.confirm_signups) args.push_back("--confirm-signups");
    if (m_options.scripted) {
      std::ofstream(m_table_path) << *m_options.scripted;
      args.insert(args.end(), {"--scripted", m_table_path});
    }
    if (m_options.latency_ms)
      args.insert(args.end(), {"--latency", std::to_string(*m_options.latency_ms)});
    if (m_options.token_lifetime_s)
      args.insert(args.end(), {"--token-lifetime", std::to_string(*m_options.token_lifetime_s)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string log_file = log_path();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its own process group, so that stopping also reaches anything it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(out[0]);
      return "cannot start " + args[0] + ": " + std::strerror(rc);
    }
    auto error = read_address_lines(out[0], timeout);
    // It prints nothing else on standard output.
    ::close(out[0]);
    if (error) *error += ":\n" + log();
    return error;
  }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  bool ready() const { return !m_url.empty() && !m_key.empty(); }
  const std::string& url() const { return m_url; }
  const std::string& anon_key() const { return m_key; }
  const std::string& data_dir() const { return m_options.data_dir; }
  std::string log() const { return mirelune::testing::read_file(log_path()); }

  // The outbox's mails, oldest first, as text.
  std::vector<std::string> mails() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_options.data_dir + "/outbox", ec))
      if (e.path().extension() == ".eml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(mirelune::testing::read_file(f));
    return out;
  }

  // The function's request counters ({"in_flight", "max_in_flight", "total", "time_ms"}) as JSON
  // text; reset first sets the maximum to what is in flight now and the total to 0. "" on failure.
  std::string function_stats(bool reset = false) const {
    CURL* curl = curl_easy_init();
    if (!curl) return "";
    std::string body;
    const std::string address = m_url + (reset ? "/__test/stats/reset" : "/__test/stats");
    curl_slist* headers = curl_slist_append(nullptr, ("apikey: " + m_key).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    if (reset) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status == 200 ? body : "";
  }

 private:
  std::string log_path() const { return m_options.data_dir + "/backend.log"; }

  std::optional<std::string> read_address_lines(int fd, std::chrono::seconds timeout) {
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "the local backend did not answer in time";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return "the local backend ended before it answered";
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.starts_with("MIRELUNE_SUPABASE_URL=")) m_url = line.substr(22);
        if (line.starts_with("MIRELUNE_SUPABASE_ANON_KEY=")) m_key = line.substr(27);
      }
    }
    return std::nullopt;
  }

  Options m_options;
  std::optional<mirelune::testing::TempDir> m_own_dir;
  std::string m_table_path;
  pid_t m_pid = -1;
  std::string m_url, m_key;
};

}  // namespace mirelune::test_support
