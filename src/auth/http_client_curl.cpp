#include "auth/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

namespace mirelune {

namespace {

std::string failure_text(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return transport_failure_text(TransportFailure::no_connection);
    case CURLE_COULDNT_RESOLVE_HOST:
      return transport_failure_text(TransportFailure::unknown_host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return transport_failure_text(TransportFailure::unknown_proxy);
    case CURLE_OPERATION_TIMEDOUT:
      return transport_failure_text(TransportFailure::timed_out);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return transport_failure_text(TransportFailure::dropped);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return transport_failure_text(TransportFailure::tls);
    default:
      return other_transport_failure_text(detail && *detail ? detail : curl_easy_strerror(code));
  }
}

std::once_flag g_curl_init;

struct Exchange {
  ClientResponse response;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->response.body.size() + n > ex->limit) {
    ex->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  ex->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after "100 Continue" or similar) starts a fresh header set.
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();
    return n;
  }
  if (auto header = parse_header_line(line)) ex->response.headers.push_back(std::move(*header));
  return n;
}

// One URL part as libcurl parsed it, or "" when absent.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

// The share object with one lock per kind of shared data, as libcurl requires for threads.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // Handles first: they hold on to the share.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // A handle for one call, with its open connection to the server when it has one: a kept
  // connection spares each photo a TCP and, to the hosted backend, a TLS handshake.
  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Back after a call; reset drops every option (and the pointers to the call's buffers) but
  // keeps the connection.
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // More than the calls that run at once (four classifications and an account call).
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : m_options(std::move(options)) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_shared = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::expected<ClientResponse, std::string> HttpClient::perform(const ClientRequest& request) const {
  auto give_back = [this](CURL* c) { m_shared->give_back(c); };
  std::unique_ptr<CURL, decltype(give_back)> handle(m_shared->take(), give_back);
  if (!handle) return std::unexpected("HTTP-client kon niet starten");
  CURL* h = handle.get();

  curl_slist* list = nullptr;
  for (const auto& line : request.headers) list = curl_slist_append(list, line.c_str());
  // No "Expect: 100-continue" round trip before larger bodies (photos).
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Exchange ex;
  ex.limit = m_options.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(m_options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, m_options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (m_shared->share) curl_easy_setopt(h, CURLOPT_SHARE, m_shared->share);

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (ex.too_large) return std::unexpected(kResponseTooLarge);
    return std::unexpected(failure_text(code, errbuf));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

std::optional<HttpClient::UrlParts> HttpClient::split_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return UrlParts{url_part(url.get(), CURLUPART_SCHEME), url_part(url.get(), CURLUPART_HOST),
                  !url_part(url.get(), CURLUPART_QUERY).empty() ||
                      !url_part(url.get(), CURLUPART_FRAGMENT).empty()};
}

}  // namespace mirelune
