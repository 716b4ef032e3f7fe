#pragma once
// Runs scripts/local-backend as a child process for integration tests and benchmarks: a fresh
// data folder, optionally a scripted answer table and a latency. Stopped with SIGTERM when the
// object goes.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mirelune::test_support {

class LocalBackendProcess {
 public:
  struct Options {
    std::string repo_dir;                 // where scripts/local-backend lies
    std::string data_dir;                 // created when missing
    std::optional<std::string> scripted;  // JSON text of the answer table
    std::optional<int> latency_ms;
  };

  explicit LocalBackendProcess(Options options) : m_options(std::move(options)) {}
  ~LocalBackendProcess() { stop(); }
  LocalBackendProcess(const LocalBackendProcess&) = delete;
  LocalBackendProcess& operator=(const LocalBackendProcess&) = delete;

  // Starts the process and waits (up to `timeout`) for its two address lines. The error text
  // says what went wrong.
  std::optional<std::string> start(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    namespace fs = std::filesystem;
    fs::create_directories(m_options.data_dir);
    std::vector<std::string> args = {m_options.repo_dir + "/scripts/local-backend", "--port", "0",
                                     "--data", m_options.data_dir};
    if (m_options.scripted) {
      const std::string table = m_options.data_dir + ".scripted.json";
      std::ofstream(table) << *m_options.scripted;
      args.insert(args.end(), {"--scripted", table});
    }
    if (m_options.latency_ms)
      args.insert(args.end(), {"--latency", std::to_string(*m_options.latency_ms)});

    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    m_pid = fork();
    if (m_pid < 0) return "fork failed";
    if (m_pid == 0) {
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_stdout = out[0];

    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (url.empty() || anon_key.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "the local backend did not answer in time";
      pollfd p{m_stdout, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const auto got = read(m_stdout, chunk, sizeof chunk);
      if (got <= 0) return "the local backend ended before it answered";
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.starts_with("MIRELUNE_SUPABASE_URL=")) url = line.substr(22);
        if (line.starts_with("MIRELUNE_SUPABASE_ANON_KEY=")) anon_key = line.substr(27);
      }
    }
    return std::nullopt;
  }

  void stop() {
    if (m_pid > 0) {
      kill(-m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
    if (m_stdout >= 0) {
      close(m_stdout);
      m_stdout = -1;
    }
  }

  // The function's request counters ({"in_flight", "max_in_flight", "total"}) as JSON text;
  // reset first sets the maximum to what is in flight now and the total to 0. "" on failure.
  std::string function_stats(bool reset = false) const {
    CURL* curl = curl_easy_init();
    if (!curl) return "";
    std::string body;
    const std::string address = url + (reset ? "/__test/stats/reset" : "/__test/stats");
    curl_slist* headers = curl_slist_append(nullptr, ("apikey: " + anon_key).c_str());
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

  std::string url;
  std::string anon_key;

 private:
  Options m_options;
  pid_t m_pid = -1;
  int m_stdout = -1;
};

}  // namespace mirelune::test_support
