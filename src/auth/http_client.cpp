#include "auth/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

namespace mirelune {

namespace {

// libcurl's own texts are English; the user reads these in the activity log. The rare codes
// keep libcurl's words behind a Dutch lead, for whoever has to look into it.
std::string transport_failure_text(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return "geen verbinding met de server";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "het adres van de server is onbekend";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "het adres van de proxy is onbekend";
    case CURLE_OPERATION_TIMEDOUT:
      return "de server antwoordde niet op tijd";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "de verbinding met de server werd verbroken";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "de beveiligde verbinding met de server is mislukt";
    default:
      return std::string("netwerkfout (") +
             (detail && *detail ? detail : curl_easy_strerror(code)) + ")";
  }
}

}  // namespace

namespace {

std::once_flag g_curl_init;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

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
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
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

std::string ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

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
    if (ex.too_large) return std::unexpected("antwoord te groot");
    return std::unexpected(transport_failure_text(code, errbuf));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

std::string HttpClient::escape(std::string_view text) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace mirelune
