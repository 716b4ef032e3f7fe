/*
 * Starts the script as a child process and learns its address and key from two lines on the
 * child's standard output. The constructor does all of this and waits up to 30 seconds, but
 * reports no failure itself, so a test checks ready() before it uses url() or key(). The child's
 * error output goes to a log in the same temporary folder as its data.
 */
#pragma once
// Runs scripts/local-backend on a free loopback port with a fresh data folder for one test,
// and stops it again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace mirelune::testing {

class LocalBackend {
 public:
  explicit LocalBackend(bool confirm_signups = false) {
    std::vector<std::string> argv = {std::string(MIRELUNE_SOURCE_DIR) + "/scripts/local-backend",
                                     "--port", "0", "--data", m_dir.path()};
    if (confirm_signups) argv.push_back("--confirm-signups");
    // The pointers refer into argv's strings, so argv must not change from here until the spawn.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy made as descriptor 1
    // stays open there.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(out[0]);
      return;
    }
    read_ready_lines(out[0]);
    ::close(out[0]);
  }
  ~LocalBackend() { stop(); }
  // A copy would signal and wait for the same process twice.
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  bool ready() const { return !m_url.empty() && !m_key.empty(); }
  const std::string& url() const { return m_url; }
  const std::string& key() const { return m_key; }
  const std::string& data_dir() const { return m_dir.path(); }
  std::string log() const { return read_file(log_path()); }

  // The outbox's mails, oldest first, as text.
  std::vector<std::string> mails() const {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code a missing outbox gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(m_dir / "outbox", ec))
      if (e.path().extension() == ".eml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(read_file(f));
    return out;
  }

  void stop() {
    // The guard makes a second stop harmless and matters for kill, where -1 would signal every
    // process it may reach.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  std::string log_path() const { return m_dir.path() + "/backend.log"; }

  void read_ready_lines(int fd) {
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short wait lets the loop see its deadline even when the child stays silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      std::size_t nl;
      // A read may end in the middle of a line; the rest stays in the buffer for the next one.
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // 22 and 27 are the lengths of the two prefixes, the equals sign included.
        if (line.starts_with("MIRELUNE_SUPABASE_URL=")) m_url = line.substr(22);
        if (line.starts_with("MIRELUNE_SUPABASE_ANON_KEY=")) m_key = line.substr(27);
      }
    }
  }

  TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_url, m_key;
};

}  // namespace mirelune::testing
