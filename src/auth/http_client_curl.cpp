#include "auth/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

namespace mirelune {

TransportFailure transport_failure_of(int curl_code, long os_errno, std::string_view detail) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return transport_failure(os_errno == ECONNREFUSED ? CallFailure::refused
                                                        : CallFailure::unreachable);
    case CURLE_COULDNT_RESOLVE_HOST:
      return transport_failure(CallFailure::unknown_host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return transport_failure(CallFailure::unknown_proxy);
    case CURLE_OPERATION_TIMEDOUT:
      return transport_failure(CallFailure::timed_out);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return transport_failure(CallFailure::broken);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return transport_failure(CallFailure::insecure);
    case CURLE_ABORTED_BY_CALLBACK:
      return transport_failure(CallFailure::cancelled);
    default:
      // libcurl's own texts are English; the rare codes keep its words behind a Dutch lead,
      // for whoever has to look into it.
      return other_transport_failure(
          detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(curl_code)) : detail);
  }
}

namespace {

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
    for (Handle h : idle) h.cleanup();
    if (share) curl_share_cleanup(share);
  }

  // A transfer and the multi handle it runs on, which keeps its connection between calls: a
  // kept connection spares each photo a TCP and, to the hosted backend, a TLS handshake.
  // The multi handle, not curl_easy_perform, so that the caller can abandon a call at once.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    explicit operator bool() const { return easy && multi; }
    void cleanup() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  Handle take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handle{curl_easy_init(), curl_multi_init()};
  }
  // Back after a call; reset drops every option (and the pointers to the call's buffers) but
  // keeps the connection.
  void give_back(Handle h) {
    if (!h) {
      h.cleanup();
      return;
    }
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    h.cleanup();
  }

  // More than the calls that run at once (four classifications and an account call).
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex idle_mutex;
  std::vector<Handle> idle;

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

namespace {

// Runs the transfer on its multi handle to the end, or until the caller abandons it.
CURLcode run_transfer(CURL* easy, CURLM* multi, const std::function<bool()>& abandon) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      break;
    }
    if (abandon && abandon()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // libcurl shortens the wait to its own next time-out.
    if (curl_multi_poll(multi, nullptr, 0, abandon ? 100 : 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // A transfer taken off before its end closes its connection; a finished one keeps it.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

std::expected<ClientResponse, TransportFailure> HttpClient::perform(
    const ClientRequest& request) const {
  struct Lease {
    Shared& shared;
    Shared::Handle handle;
    ~Lease() { shared.give_back(handle); }
  } lease{*m_shared, m_shared->take()};
  if (!lease.handle)
    return std::unexpected(TransportFailure{CallFailure::other, "HTTP-client kon niet starten"});
  CURL* h = lease.handle.easy;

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

  const CURLcode code = run_transfer(h, lease.handle.multi, request.abandon);
  if (code != CURLE_OK) {
    if (ex.too_large) return std::unexpected(transport_failure(CallFailure::too_large));
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return std::unexpected(transport_failure_of(code, os_errno, errbuf));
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
