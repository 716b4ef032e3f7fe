#pragma once
// A small blocking HTTP client on libcurl. Each call has an easy handle to itself, so any number
// of threads may call at once; finished handles wait in a small pool with their connections
// open for the next call, and DNS answers and TLS sessions are shared between the calls.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirelune {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or always for POST/PUT
  std::chrono::milliseconds timeout{30'000};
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

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status counts as an answer; the error side is a failure of the exchange itself
  // (no connection, time-out, TLS refusal...) as a readable text.
  std::expected<ClientResponse, std::string> perform(const ClientRequest& request) const;

  // Percent-encodes a query value.
  static std::string escape(std::string_view text);

 private:
  struct Shared;
  HttpClientOptions m_options;
  std::unique_ptr<Shared> m_shared;
};

}  // namespace mirelune
