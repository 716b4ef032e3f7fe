#pragma once
// A plain HTTP/1.1 client for the page server's tests, on the system's own sockets, so the same
// tests run on Linux and under wine: requests go out exactly as written, answers are read until
// the server closes.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelune::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

class ProbeSocket {
 public:
  // Connects at once; valid() says whether it did. A read waits at most `read_limit` for bytes.
  explicit ProbeSocket(int port, const char* address = "127.0.0.1",
                       std::chrono::seconds read_limit = std::chrono::seconds(5)) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return;
#endif
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd == kInvalid) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close();
      return;
    }
#ifdef _WIN32
    const DWORD limit = static_cast<DWORD>(read_limit.count() * 1000);
#else
    const timeval limit{static_cast<time_t>(read_limit.count()), 0};
#endif
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
  }
  ~ProbeSocket() {
    close();
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  bool valid() const {
    return m_fd != kInvalid;
  }

  bool send_all(std::string_view bytes) {
    if (!valid()) return false;
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = ::send(m_fd, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
      const auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `size` bytes: how many came, 0 when the server closed, below 0 on failure or when
  // nothing came within the read limit.
  int receive(char* into, std::size_t size) {
    if (!valid()) return -1;
    return static_cast<int>(::recv(m_fd, into, static_cast<int>(size), 0));
  }

  // Whether bytes (or the end of the connection) arrive within `limit`.
  bool wait_readable(std::chrono::milliseconds limit) const;

  // What arrives until the server closes, or until no byte came within the read limit.
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (valid()) {
      const auto n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  friend std::vector<bool> wait_readable(const std::vector<const ProbeSocket*>& sockets,
                                         std::chrono::milliseconds limit);

  void close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(m_fd);
#else
    ::close(m_fd);
#endif
    m_fd = kInvalid;
  }

 private:
#ifdef _WIN32
  using Handle = SOCKET;
  static constexpr Handle kInvalid = INVALID_SOCKET;
#else
  using Handle = int;
  static constexpr Handle kInvalid = -1;
#endif
  Handle m_fd = kInvalid;
};

// For each socket, whether bytes or its end arrived within `limit` (all are waited on at once).
inline std::vector<bool> wait_readable(const std::vector<const ProbeSocket*>& sockets,
                                       std::chrono::milliseconds limit) {
#ifdef _WIN32
  std::vector<WSAPOLLFD> fds;
  for (const auto* s : sockets) fds.push_back({s->m_fd, POLLRDNORM, 0});
  if (!fds.empty())
    ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<int>(limit.count()));
#else
  std::vector<pollfd> fds;
  for (const auto* s : sockets) fds.push_back({s->m_fd, POLLIN, 0});
  ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
#endif
  std::vector<bool> ready;
  for (const auto& p : fds) ready.push_back(p.revents != 0);
  return ready;
}

inline bool ProbeSocket::wait_readable(std::chrono::milliseconds limit) const {
  return testing::wait_readable({this}, limit).front();
}

struct ProbeAnswer {
  int status = 0;  // 0: no answer came
  Fields headers;
  std::string body;

  explicit operator bool() const { return status != 0; }
  // The first header of that name (case ignored), "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return value;
    }
    return {};
  }
};

// The answers in `raw`, one after another, each body as long as its Content-Length says (or
// the rest of the text without one). `head_only` answers carry no body whatever they announce.
inline std::vector<ProbeAnswer> parse_answers(std::string_view raw, bool head_only = false) {
  std::vector<ProbeAnswer> answers;
  while (raw.starts_with("HTTP/")) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    ProbeAnswer a;
    std::string_view head = raw.substr(0, end + 2);
    raw.remove_prefix(end + 4);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) break;
    a.status = std::atoi(std::string(status_line.substr(space + 1, 3)).c_str());
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t length = raw.size();
    if (head_only)
      length = 0;
    else if (auto declared = a.header("Content-Length"); !declared.empty())
      length = std::min<std::size_t>(raw.size(), std::stoul(declared));
    a.body = std::string(raw.substr(0, length));
    raw.remove_prefix(length);
    answers.push_back(std::move(a));
  }
  return answers;
}

// One request on a connection of its own, which it asks the server to close after answering.
// Host is added unless `fields` name one.
inline ProbeAnswer http_request(int port, std::string_view method, std::string_view target,
                                const Fields& fields = {}, std::string_view body = {}) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [key, value] : fields) {
    request += key + ": " + value + "\r\n";
    host = host || key == "Host";
  }
  if (!host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  ProbeSocket socket(port);
  if (!socket.send_all(request)) return {};
  auto answers = parse_answers(socket.read_all(), method == "HEAD");
  return answers.empty() ? ProbeAnswer{} : std::move(answers.front());
}

inline ProbeAnswer http_get(int port, std::string_view target) {
  return http_request(port, "GET", target);
}

inline ProbeAnswer http_post(int port, std::string_view target, std::string_view body,
                             const Fields& fields = {}) {
  Fields with_type = fields;
  with_type.emplace_back("Content-Type", "application/json");
  return http_request(port, "POST", target, with_type, body);
}

// The machine's IPv4 addresses outside 127.0.0.0/8, as text.
inline std::vector<std::string> outside_addresses() {
  std::vector<std::string> out;
  auto add = [&out](const sockaddr* addr) {
    if (!addr || addr->sa_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) out.emplace_back(text);
  };
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size) != NO_ERROR) return out;
  for (auto* a = list; a; a = a->Next)
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) add(u->Address.lpSockaddr);
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) add(i->ifa_addr);
  freeifaddrs(list);
#endif
  return out;
}

}  // namespace mirelune::testing
