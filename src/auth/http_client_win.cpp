// The HTTP client on WinHTTP (Windows); http_client_curl.cpp holds the Linux twin. One session
// for the client, whose pool keeps connections open between calls; each call has its own
// connection and request handles, so threads never share one.
#include <urlmon.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "auth/http_client.hpp"
#include "common/text.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// WinHTTP's error as a cause of the table. It reports a refused connection and one that found
// no route alike, as "cannot connect", so both read as unreachable.
TransportFailure failure_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return transport_failure(CallFailure::unreachable);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return transport_failure(CallFailure::unknown_host);
    case ERROR_WINHTTP_TIMEOUT:
      return transport_failure(CallFailure::timed_out);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
      return transport_failure(CallFailure::broken);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return transport_failure(CallFailure::insecure);
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return transport_failure(CallFailure::cancelled);
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return other_transport_failure("ongeldig adres");
    default:
      return other_transport_failure("WinHTTP-fout " + std::to_string(code));
  }
}

TransportFailure last_failure() {
  return failure_of(GetLastError());
}

// A URL as the system's URI parser reads it (WinHttpCrackUrl under wine loses IPv6 hosts and
// takes a fragment for part of the host).
struct ParsedUrl {
  std::wstring scheme;
  std::wstring host;  // an IPv6 address without its brackets
  bool ipv6 = false;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
  bool has_query_or_fragment = false;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
  const std::wstring url = to_wide(text);
  IUri* raw = nullptr;
  if (url.empty() ||
      FAILED(CreateUri(url.c_str(), Uri_CREATE_NO_CANONICALIZE | Uri_CREATE_NO_DECODE_EXTRA_INFO, 0,
                       &raw)))
    return std::nullopt;
  std::unique_ptr<IUri, decltype([](IUri* u) { u->Release(); })> uri(raw);
  auto part = [&](HRESULT (STDMETHODCALLTYPE IUri::*get)(BSTR*)) {
    BSTR value = nullptr;
    std::wstring out;
    if (SUCCEEDED((uri.get()->*get)(&value)) && value) out.assign(value, SysStringLen(value));
    SysFreeString(value);
    return out;
  };
  ParsedUrl parsed;
  parsed.scheme = part(&IUri::GetSchemeName);
  parsed.host = part(&IUri::GetHost);
  parsed.path_and_query = part(&IUri::GetPathAndQuery);
  parsed.has_query_or_fragment =
      !part(&IUri::GetQuery).empty() || !part(&IUri::GetFragment).empty();
  DWORD value = 0;
  if (SUCCEEDED(uri->GetHostType(&value))) parsed.ipv6 = value == Uri_HOST_IPV6;
  if (SUCCEEDED(uri->GetPort(&value))) parsed.port = INTERNET_PORT(value);
  return parsed;
}

// One request in asynchronous mode: WinHTTP under wine honours none of its own receive
// time-outs, and only an asynchronous request can be ended from outside. The callback reports
// each finished step here; the calling thread waits for it until the call's bound or until the
// caller abandons the call, and then closes the request and leaves. The request may still use what
// it was given until its last notification, so this object holds all of that and lives until then.
class Exchange {
 public:
  enum class Step { none, sent, headers, available, read };

  Exchange(std::chrono::milliseconds bound, std::chrono::milliseconds connect_bound,
           std::function<bool()> abandon, std::string request_body, std::wstring header_lines)
      : body(std::move(request_body)),
        headers(std::move(header_lines)),
        buffer(64 * 1024, '\0'),
        m_end(std::chrono::steady_clock::now() + bound),
        m_connect_end(std::min(m_end, std::chrono::steady_clock::now() + connect_bound)),
        m_abandon(std::move(abandon)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Reports of this request come here from now on, until its handle is closed.
  bool follow(HINTERNET request) {
    DWORD_PTR self = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self) ||
        WinHttpSetStatusCallback(
            request, &Exchange::callback,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
            0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return false;
    m_request = request;
    ++m_shares;  // the callback's, given up at the handle's last notification
    return true;
  }
  DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }

  // Waits until the step is done; 0, or the error that ended it (a time-out included, and the
  // caller abandoning the call, which is asked about ten times a second outside the lock).
  DWORD wait(Step step) {
    for (;;) {
      if (m_abandon && m_abandon()) return ERROR_WINHTTP_OPERATION_CANCELLED;
      std::unique_lock lock(m_mutex);
      if (m_error) return m_error;
      const auto until = m_connected ? m_end : m_connect_end;
      const auto now = std::chrono::steady_clock::now();
      // Past the bound even when data keeps coming: an answer that never ends is no answer.
      if (now >= until) return ERROR_WINHTTP_TIMEOUT;
      if (m_done == step) {
        m_done = Step::none;
        return 0;
      }
      m_cv.wait_until(lock, m_abandon ? std::min(until, now + kAbandonCheck) : until);
    }
  }
  // Bytes that the last step found waiting or read.
  DWORD count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }
  // A step refused at once (the call itself failed): its error, and nothing to wait for.
  static DWORD refused() {
    const DWORD e = GetLastError();
    return e ? e : ERROR_WINHTTP_INTERNAL_ERROR;
  }

  // The caller's end: closes the request, which ends any step under way.
  void release() {
    if (m_request) WinHttpCloseHandle(std::exchange(m_request, nullptr));
    give_up_share();
  }

  const std::string body;
  const std::wstring headers;
  std::string buffer;

 private:
  ~Exchange() = default;

  void give_up_share() {
    if (--m_shares == 0) delete this;
  }

  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
    auto* self = reinterpret_cast<Exchange*>(context);
    if (!self) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) return self->give_up_share();
    std::lock_guard lock(self->m_mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        self->m_connected = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        self->m_connected = true;
        self->m_done = Step::sent;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        self->m_done = Step::headers;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        self->m_count = *static_cast<DWORD*>(info);
        self->m_done = Step::available;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        self->m_count = length;
        self->m_done = Step::read;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self->m_error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (self->m_error == 0) self->m_error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default:
        return;
    }
    self->m_cv.notify_all();
  }

  static constexpr std::chrono::milliseconds kAbandonCheck{100};
  std::chrono::steady_clock::time_point m_end, m_connect_end;
  const std::function<bool()> m_abandon;
  HINTERNET m_request = nullptr;
  std::atomic<int> m_shares{1};  // the caller's
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_connected = false;
  Step m_done = Step::none;
  DWORD m_error = 0;
  DWORD m_count = 0;
};

struct ExchangeRelease {
  void operator()(Exchange* e) const { e->release(); }
};

bool set_dword(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof value);
}

// The raw header block: a status line (the last one, after any 1xx), then "Name: value" lines.
std::vector<std::pair<std::string, std::string>> response_headers(HINTERNET request) {
  std::vector<std::pair<std::string, std::string>> headers;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return headers;
  std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           block.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return headers;
  block.resize(size / sizeof(wchar_t));
  const std::string text = from_wide(block);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("HTTP/"))
      headers.clear();
    else if (auto header = parse_header_line(line))
      headers.push_back(std::move(*header));
    start = end + 2;
  }
  return headers;
}

// As the libcurl twin: no redirects followed, no cookies kept, no credentials of the user's
// Windows sign-in offered to a server that asks; and the system's own bounds as well, where it
// keeps them (the exchange keeps the call's).
void apply_request_options(HINTERNET h, std::chrono::milliseconds connect,
                           std::chrono::milliseconds total) {
  set_dword(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  set_dword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  set_dword(h, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  const int connect_ms = int(connect.count());
  const int total_ms = int(std::min<long long>(total.count(), 0x7fffffff));
  WinHttpSetTimeouts(h, connect_ms, connect_ms, total_ms, total_ms);
}

// Sends the request and waits for the answer's head; the error code, 0 when it came.
DWORD send_and_await_headers(HINTERNET h, Exchange& exchange) {
  const std::string& body = exchange.body;
  const std::wstring& lines = exchange.headers;
  DWORD error = 0;
  if (!WinHttpSendRequest(h, lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : lines.c_str(),
                          DWORD(lines.size()),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                          DWORD(body.size()), DWORD(body.size()), exchange.context()))
    error = Exchange::refused();
  if (!error) error = exchange.wait(Exchange::Step::sent);
  if (!error && !WinHttpReceiveResponse(h, nullptr)) error = Exchange::refused();
  if (!error) error = exchange.wait(Exchange::Step::headers);
  return error;
}

// Reads the answer's body into `body`, refusing one beyond `max_bytes`. Only what has arrived is
// read: a read of more would wait for it inside WinHTTP, beyond the reach of the bound.
std::expected<void, TransportFailure> read_body(HINTERNET h, Exchange& exchange,
                                                std::size_t max_bytes, std::string& body) {
  std::string& buffer = exchange.buffer;
  for (;;) {
    if (!WinHttpQueryDataAvailable(h, nullptr))
      return std::unexpected(failure_of(Exchange::refused()));
    if (DWORD e = exchange.wait(Exchange::Step::available)) return std::unexpected(failure_of(e));
    const DWORD waiting = std::min<DWORD>(exchange.count(), DWORD(buffer.size()));
    if (waiting == 0) return {};
    if (!WinHttpReadData(h, buffer.data(), waiting, nullptr))
      return std::unexpected(failure_of(Exchange::refused()));
    if (DWORD e = exchange.wait(Exchange::Step::read)) return std::unexpected(failure_of(e));
    const DWORD got = exchange.count();
    if (body.size() + got > max_bytes)
      return std::unexpected(transport_failure(CallFailure::too_large));
    body.append(buffer.data(), got);
  }
}

}  // namespace

struct HttpClient::Shared {
  Handle session;
};

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options)), m_shared(std::make_unique<Shared>()) {
  const std::wstring agent = to_wide(m_options.user_agent);
  // The system's proxy settings, as the user's browser has them; older systems know only the
  // machine-wide ones.
  HINTERNET session =
      WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session)
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  m_shared->session.reset(session);
}

HttpClient::~HttpClient() = default;

std::expected<ClientResponse, TransportFailure> HttpClient::perform(
    const ClientRequest& request) const {
  HINTERNET session = m_shared->session.get();
  if (!session)
    return std::unexpected(TransportFailure{CallFailure::other, "HTTP-client kon niet starten"});

  const auto url = parse_url(request.url);
  const std::string scheme = url ? to_lower_ascii(from_wide(url->scheme)) : std::string();
  if (scheme != "http" && scheme != "https")
    return std::unexpected(failure_of(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  const bool secure = scheme == "https";
  const std::wstring& target = url->path_and_query;

  Handle connection(WinHttpConnect(session, url->host.c_str(), url->port, 0));
  if (!connection) return std::unexpected(last_failure());
  const std::wstring method = to_wide(request.method);
  HINTERNET h = WinHttpOpenRequest(
      connection.get(), method.c_str(), target.empty() ? L"/" : target.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!h) return std::unexpected(last_failure());
  std::wstring header_lines;
  for (const auto& line : request.headers) header_lines += to_wide(line) + L"\r\n";
  const bool with_body = request.method != "GET" || !request.body.empty();
  // Released before the connection is closed.
  std::unique_ptr<Exchange, ExchangeRelease> exchange(
      new Exchange(request.timeout, m_options.connect_timeout, request.abandon,
                   with_body ? request.body : std::string(), std::move(header_lines)));
  if (!exchange->follow(h)) {
    TransportFailure why = last_failure();
    WinHttpCloseHandle(h);
    return std::unexpected(why);
  }

  apply_request_options(h, m_options.connect_timeout, request.timeout);
  if (DWORD error = send_and_await_headers(h, *exchange)) return std::unexpected(failure_of(error));

  ClientResponse response;
  DWORD status = 0, status_size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(last_failure());
  response.status = long(status);
  response.headers = response_headers(h);

  if (auto read = read_body(h, *exchange, m_options.max_response_bytes, response.body); !read)
    return std::unexpected(std::move(read.error()));
  return response;
}

std::optional<HttpClient::UrlParts> HttpClient::split_url(const std::string& text) {
  const auto url = parse_url(text);
  if (!url) return std::nullopt;
  UrlParts out;
  out.scheme = from_wide(url->scheme);
  out.host = from_wide(url->host);
  // The same form as libcurl gives: an IPv6 address in its brackets.
  if (url->ipv6) out.host = "[" + out.host + "]";
  out.has_query_or_fragment = url->has_query_or_fragment;
  return out;
}

}  // namespace mirelune
