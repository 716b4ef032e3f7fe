#pragma once
// A small blocking HTTP client, on libcurl (http_client_curl.cpp) or WinHTTP
// (http_client_win.cpp). Any number of threads may call at once; connections are kept open for
// the next call.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/call_failure.hpp"

namespace mirelune {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or always for POST/PUT
  std::chrono::milliseconds timeout{30'000};
  // Asked about ten times a second while the call is under way; true ends it at once, as
  // cancelled, instead of at its time-out.
  std::function<bool()> abandon;
};

struct ClientResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The value of the first header with this (lower-case) name, or "".
  std::string header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::string user_agent = std::string("mirelune/") + MIRELUNE_VERSION;
  // Answers beyond this size are refused rather than held in memory.
  std::size_t max_response_bytes = 32u << 20;
};

// A libcurl result (and the system's error number of a failed connect) as a cause with its
// Dutch text; `detail` is libcurl's own words, kept only behind the lead of a rare cause. In the
// libcurl half only.
TransportFailure transport_failure_of(int curl_code, long os_errno, std::string_view detail);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status counts as an answer; the error side is a failure of the exchange itself (no
  // connection, time-out, TLS refusal, an answer beyond the size limit, abandoned).
  std::expected<ClientResponse, TransportFailure> perform(const ClientRequest& request) const;

  // Percent-encodes a query value: everything but letters, digits and "-._~".
  static std::string escape(std::string_view text);

  // The parts of an absolute URL that decide where it leads, as the system's parser reads it:
  // nothing when it is not a URL. host keeps an IPv6 address in brackets.
  struct UrlParts {
    std::string scheme;
    std::string host;
    bool has_query_or_fragment = false;
  };
  static std::optional<UrlParts> split_url(const std::string& url);

 private:
  struct Shared;
  HttpClientOptions m_options;
  std::unique_ptr<Shared> m_shared;
};

// One header line as a lower-cased name and a trimmed value; nothing for a line without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

}  // namespace mirelune
