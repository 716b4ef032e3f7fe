/*
 * Decides by a non-blocking flock on a file in the settings folder whether this process is the
 * first copy, and passes one line of text between copies over a Unix socket beside it.
 * claim_instance either keeps the locked descriptor in a PosixGuard or asks the holder through
 * ask_first, repeating both while nobody listens yet. Once serve has run, the guard's thread takes
 * one client at a time, checks its user and request, and answers. Holding the lock is what
 * entitles a guard to remove and bind the socket path.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/instance_channel.hpp"
#include "platform/single_instance.hpp"

namespace mirelune {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLockName = "mirelune.lock";
constexpr const char* kSocketName = "mirelune.sock";
using instance_channel::kRequest;

bool socket_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte must stay for the terminating zero the memset left: with a 108-byte sun_path, 107
  // bytes fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The other end must be this user: the socket hands out the page's key.
bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

void set_timeouts(int fd) {
  timeval tv{instance_channel::kLineTime.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error here instead of a SIGPIPE, which would
    // by default end the process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, without its line end; nothing when it does not come whole in time.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  // The line end must come within the limit: 4095 bytes and a line end pass, 4096 bytes without
  // one give nothing.
  while (line.size() < instance_channel::kMaxLine) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

class NoGuard : public InstanceGuard {
 public:
  void serve(HandOver) override {}
};

class PosixGuard : public InstanceGuard {
 public:
  PosixGuard(int lock_fd, std::string socket_path)
      : m_lock_fd(lock_fd), m_socket_path(std::move(socket_path)) {}
  // The lock is released last, so no new first copy can bind the socket path before the unlink
  // here.
  ~PosixGuard() override {
    if (m_listen_fd >= 0) {
      // Wakes the accepting thread.
      ::shutdown(m_listen_fd, SHUT_RDWR);
      // Joined before the close, so the thread never calls accept4 on a descriptor number that has
      // been reused.
      if (m_thread.joinable()) m_thread.join();
      ::close(m_listen_fd);
      ::unlink(m_socket_path.c_str());
    }
    ::close(m_lock_fd);
  }

  void serve(HandOver hand_over) override {
    sockaddr_un addr{};
    if (m_listen_fd >= 0 || !socket_address(m_socket_path, addr)) return;
    // A socket left by a copy that was killed: ours now, since we hold the lock.
    ::unlink(m_socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // bind creates the socket file under this mask, which leaves group and others no rights to it.
    const mode_t old = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    m_listen_fd = fd;
    m_thread = std::thread([fd, hand_over = std::move(hand_over)] {
      for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Also the way out after the destructor's shutdown, which makes accept4 fail.
          return;
        }
        set_timeouts(client);
        if (same_user(client) && read_line(client) == kRequest)
          write_all(client, hand_over() + "\n");
        ::close(client);
      }
    });
  }

 private:
  int m_lock_fd;
  std::string m_socket_path;
  int m_listen_fd = -1;
  std::thread m_thread;
};

// `retry` is set only when connect finds no socket file or no listener; any other failure is final
// for claim_instance.
std::optional<std::string> ask_first(const std::string& socket_path, bool& retry) {
  retry = false;
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Not listening yet: the first copy is still starting.
    retry = errno == ENOENT || errno == ECONNREFUSED;
  } else if (same_user(fd)) {
    set_timeouts(fd);
    if (write_all(fd, std::string(kRequest) + "\n")) answer = read_line(fd);
  }
  ::close(fd);
  return answer;
}

}  // namespace

InstanceClaim claim_instance(const std::string& settings_dir,
                             std::chrono::milliseconds wait_for_first) {
  std::error_code ec;
  std::filesystem::create_directories(settings_dir, ec);
  const std::string lock_path = (std::filesystem::path(settings_dir) / kLockName).string();
  const std::string socket_path = (std::filesystem::path(settings_dir) / kSocketName).string();
  const auto deadline = std::chrono::steady_clock::now() + wait_for_first;
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::make_unique<NoGuard>();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<PosixGuard>(fd, socket_path);
    // Saved first, because close may change errno.
    const int why = errno;
    ::close(fd);
    if (why != EWOULDBLOCK) return std::make_unique<NoGuard>();
    bool retry = false;
    if (auto answer = ask_first(socket_path, retry)) return FirstCopyAnswer{std::move(*answer)};
    // Checked after asking, so even a zero wait makes one attempt.
    if (!retry || std::chrono::steady_clock::now() >= deadline) return FirstCopyUnreachable{};
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace mirelune
