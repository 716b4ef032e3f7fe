#include "auth/account_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/credential_store.hpp"
#include "platform/crypto.hpp"

namespace mirelune {

namespace {

constexpr const char* API_VERSION_HEADER = "X-Supabase-Api-Version: 2024-01-01";
const std::string CLIENT_INFO = std::string("X-Client-Info: mirelune/") + MIRELUNE_VERSION;

// The page may send anything; only text is an e-mail address, password or name.
std::expected<std::string, std::string> text_argument(const json& value, const char* what) {
  if (!value.is_string()) return std::unexpected(fmt::format("{} is geen tekst", what));
  return value.get<std::string>();
}

std::string normalise_email(const std::string& email) {
  return to_lower_unicode(trim_unicode(email));
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// {"image_base64":…,"media_type":…,"prompt_text":…}. The image's text is nearly all of the body
// and base64 never needs escaping, yet the serialiser would still check it byte by byte: some
// 1.5 ms per photo on the request's own thread, time in which that request is not in flight.
// So the serialiser writes the other members and the image goes in front of them as it is.
std::string classify_body(std::string_view image_bytes, const std::string& media_type,
                          const std::string& prompt_text) {
  const std::string rest = dump(json{{"media_type", media_type}, {"prompt_text", prompt_text}});
  const std::string image = base64_encode(image_bytes);
  constexpr std::string_view kHead = R"({"image_base64":")";
  std::string body;
  body.reserve(kHead.size() + image.size() + 1 + rest.size());
  body.append(kHead).append(image).append("\",");
  body.append(rest, 1);  // past its opening brace
  return body;
}

bool truthy_text(const json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// An Auth answer opens a session only when it carries both tokens and their lifetime.
bool carries_session(const json& answer) {
  if (!answer.is_object()) return false;
  if (!truthy_text(answer, "access_token") || !truthy_text(answer, "refresh_token")) return false;
  auto it = answer.find("expires_in");
  if (it == answer.end()) return false;
  if (it->is_number()) return it->get<double>() != 0;
  return it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The lifetime in seconds that an Auth answer gives its access token, or 0 when it gives none.
std::int64_t lifetime_of(const json& answer) {
  auto it = answer.find("expires_in");
  if (it == answer.end()) return 0;
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_number())
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(it->get<double>()));
  if (it->is_string()) {
    try {
      return std::max<std::int64_t>(0, std::stoll(it->get<std::string>()));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A refusal that ends the session: the service looked at the refresh token and said no.
// Rate limits, time-outs and server faults pass, so the session may renew later.
bool refuses_token(long status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The failure text of a refusal: the service's own message, whichever style the body uses.
std::string failure_text(const ClientResponse& response) {
  const json body = json::parse(response.body, nullptr, false);
  if (body.is_object()) {
    for (const char* key : {"msg", "message", "error_description", "error"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return response.body;
}

// A status outside 2xx in Dutch: the function's own words when the body is its failure answer
// (its texts are Dutch), else what the table says of the status; the status follows.
TransportFailure status_failure(const ClientResponse& response) {
  const CallFailure cause = call_failure_of_status(response.status);
  std::string text(call_failure_info(cause).text);
  const json body = json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("ok") && body["ok"] == false) {
    if (const std::string own = text_or_empty(body, "error"); !own.empty()) text = own;
  }
  return {cause, fmt::format("{} (HTTP {})", text, response.status)};
}

// {"ok":false,"reason":"network_error","error":…,"cause":…}: the call itself failed, in Dutch,
// and why in the table's word, which the analysis reads.
json network_error(const TransportFailure& failure) {
  json answer = json::object();
  answer["ok"] = false;
  answer["reason"] = "network_error";
  answer["error"] = failure.text;
  answer["cause"] = call_failure_info(failure.cause).code;
  return answer;
}

json failed(std::string message) {
  json answer = json::object();
  answer["ok"] = false;
  answer["error"] = std::move(message);
  return answer;
}

}  // namespace

HttpClientOptions AccountClient::http_options(const AccountClientOptions& options) {
  return HttpClientOptions{.connect_timeout = options.connect_timeout,
                           .max_response_bytes = options.max_answer_bytes};
}

AccountClient::AccountClient(BackendConfig config, std::shared_ptr<CredentialStore> store,
                             AccountClientOptions options, std::shared_ptr<const HttpClient> http)
    : m_config(std::move(config)),
      m_on_this_machine(mirelune::backend_on_this_machine(m_config.supabase_url)),
      m_store(std::move(store)),
      m_options(std::move(options)),
      m_http(http ? std::move(http) : std::make_shared<HttpClient>(http_options(m_options))) {}

std::string AccountClient::database_bearer() const {
  auto token = m_bearer.load();
  return token ? *token : m_config.anon_key;
}

std::string AccountClient::auth_failure_message(const AuthFailure& failure) {
  if (failure.unreachable)
    return "De server is niet bereikbaar. Controleer je internetverbinding en probeer het "
           "opnieuw.";
  return _friendly_auth_error(failure.text);
}

std::expected<json, AccountClient::AuthFailure> AccountClient::auth_request(
    const std::string& method, const std::string& path_and_query, const json* body,
    const std::string& bearer) const {
  ClientRequest request;
  request.method = method;
  request.url = m_config.supabase_url + "/auth/v1/" + path_and_query;
  request.timeout = m_options.account_timeout;
  request.headers = {"apikey: " + m_config.anon_key, "Authorization: Bearer " + bearer,
                     API_VERSION_HEADER, CLIENT_INFO, "Accept: application/json"};
  if (method != "GET") request.headers.push_back("Content-Type: application/json;charset=UTF-8");
  if (body) request.body = dump(*body);

  auto response = m_http->perform(request);
  if (!response)
    return std::unexpected(
        AuthFailure{response.error().text, call_failure_info(response.error().cause).transport});
  if (response->status < 200 || response->status >= 300)
    return std::unexpected(AuthFailure{failure_text(*response), false, response->status});
  if (response->body.empty()) return json::object();
  try {
    return json::parse(response->body);
  } catch (const json::exception& e) {
    return std::unexpected(AuthFailure{e.what(), false, response->status});
  }
}

std::int64_t AccountClient::now_seconds() const {
  if (m_options.now_seconds) return m_options.now_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json AccountClient::_apply_session(const json& backend_session) {
  std::lock_guard lock(m_session_mutex);
  return apply_session_locked(backend_session);
}

json AccountClient::apply_session_locked(const json& backend_session) {
  const std::string access = text_or_empty(backend_session, "access_token");
  const std::string refresh = text_or_empty(backend_session, "refresh_token");
  const json user =
      backend_session.is_object() ? backend_session.value("user", json::object()) : json::object();
  _save_refresh_token(refresh);
  auto token = std::make_shared<const std::string>(access);
  m_bearer.exchange(token);
  m_current_access.exchange(token);
  m_current_refresh = refresh;

  json record = json::object();
  record["access_token"] = access;
  record["refresh_token"] = refresh;
  record["user_id"] = text_or_empty(user, "id");
  record["email"] = text_or_empty(user, "email");
  // From this machine's clock and the lifetime, not the service's expires_at: a clock that is
  // off by minutes must not make a fresh token look expired, or an expired one fresh.
  if (const std::int64_t lifetime = backend_session.is_object() ? lifetime_of(backend_session) : 0;
      lifetime > 0) {
    record["expires_in"] = lifetime;
    record["expires_at"] = now_seconds() + lifetime;
  }
  return record;
}

json AccountClient::sign_up(const json& email, const json& password, const json& naam) {
  auto e = text_argument(email, "e-mailadres");
  auto p = text_argument(password, "wachtwoord");
  auto n = text_argument(naam, "naam");
  if (!e) return failed(_friendly_auth_error(e.error()));
  if (!p) return failed(_friendly_auth_error(p.error()));
  if (!n) return failed(_friendly_auth_error(n.error()));

  json body = json::object();
  body["email"] = normalise_email(*e);
  body["password"] = *p;
  body["data"] = json::object({{"naam", trim_unicode(*n)}});
  auto answer = auth_request("POST", "signup", &body, m_config.anon_key);
  if (!answer) return failed(auth_failure_message(answer.error()));

  json result = json::object();
  result["ok"] = true;
  if (carries_session(*answer)) {
    result["needs_confirmation"] = false;
    result["session"] = _apply_session(*answer);
  } else {
    result["needs_confirmation"] = true;
  }
  return result;
}

json AccountClient::sign_in(const json& email, const json& password) {
  auto e = text_argument(email, "e-mailadres");
  auto p = text_argument(password, "wachtwoord");
  if (!e) return failed(_friendly_auth_error(e.error()));
  if (!p) return failed(_friendly_auth_error(p.error()));

  json body = json::object();
  body["email"] = normalise_email(*e);
  body["password"] = *p;
  auto answer = auth_request("POST", "token?grant_type=password", &body, m_config.anon_key);
  if (!answer) return failed(auth_failure_message(answer.error()));
  if (!carries_session(*answer)) return failed("Inloggen mislukt.");

  json result = json::object();
  result["ok"] = true;
  result["session"] = _apply_session(*answer);
  return result;
}

json AccountClient::request_password_reset(const json& email) {
  auto e = text_argument(email, "e-mailadres");
  if (!e) return failed(_friendly_auth_error(e.error()));

  json body = json::object();
  body["email"] = normalise_email(*e);
  auto answer =
      auth_request("POST", "recover?redirect_to=" + HttpClient::escape(m_config.reset_page_url),
                   &body, m_config.anon_key);
  if (!answer) return failed(auth_failure_message(answer.error()));
  return json::object({{"ok", true}});
}

json AccountClient::restore_session() {
  const std::string token = _load_refresh_token();
  if (token.empty()) return nullptr;

  json body = json::object();
  body["refresh_token"] = token;
  auto answer = auth_request("POST", "token?grant_type=refresh_token", &body, m_config.anon_key);
  // A token that failed once is never tried again.
  if (!answer || !carries_session(*answer)) {
    clear_session();
    return nullptr;
  }
  return _apply_session(*answer);
}

std::expected<json, RenewalFailure> AccountClient::renew_session(const std::string& refresh_token) {
  if (refresh_token.empty()) return std::unexpected(RenewalFailure::refused);
  {
    // A session no longer applied keeps its token unspent.
    std::lock_guard lock(m_session_mutex);
    if (refresh_token != m_current_refresh) return std::unexpected(RenewalFailure::superseded);
  }
  json body = json::object();
  body["refresh_token"] = refresh_token;
  auto answer = auth_request("POST", "token?grant_type=refresh_token", &body, m_config.anon_key);

  std::lock_guard lock(m_session_mutex);
  // A sign-in or sign-out while the request was out: its session stays, whatever came back.
  if (refresh_token != m_current_refresh) return std::unexpected(RenewalFailure::superseded);
  if (answer && carries_session(*answer)) return apply_session_locked(*answer);
  // An answer without a session, like no answer, says nothing about the token.
  if (answer || answer.error().unreachable || !refuses_token(answer.error().status))
    return std::unexpected(RenewalFailure::unreachable);
  // Refused: the stored token is dead too.
  m_current_refresh.clear();
  clear_session();
  return std::unexpected(RenewalFailure::refused);
}

void AccountClient::sign_out() {
  {
    std::lock_guard lock(m_session_mutex);
    m_current_refresh.clear();
  }
  // Without a session of our own the anon key goes as bearer; the refusal is ignored like any.
  auto current = m_current_access.exchange(nullptr);
  (void)auth_request("POST", "logout?scope=global", nullptr,
                     current ? *current : m_config.anon_key);
  clear_session();
}

json AccountClient::get_profile(const std::string& user_id) {
  if (user_id.empty()) return nullptr;
  ClientRequest request;
  request.url = m_config.supabase_url + "/rest/v1/profiles?select=naam,email&id=eq." +
                HttpClient::escape(user_id);
  request.timeout = m_options.account_timeout;
  request.headers = {"apikey: " + m_config.anon_key, "Authorization: Bearer " + database_bearer(),
                     CLIENT_INFO, "Accept: application/vnd.pgrst.object+json"};
  auto response = m_http->perform(request);
  // 406 (no row or several, PGRST116), refusals and failures all mean no profile.
  if (!response || response->status != 200) return nullptr;
  const json row = json::parse(response->body, nullptr, false);
  if (!row.is_object()) return nullptr;

  json profile = json::object();
  profile["naam"] = row.value("naam", json());
  profile["email"] = row.value("email", json());
  return profile;
}

void AccountClient::clear_session() {
  if (m_store) (void)m_store->remove(CREDENTIAL_SERVICE, CREDENTIAL_USER);
}

void AccountClient::_save_refresh_token(const std::string& token) {
  if (m_store) (void)m_store->save(CREDENTIAL_SERVICE, CREDENTIAL_USER, token);
}

std::string AccountClient::_load_refresh_token() {
  if (!m_store) return {};
  auto value = m_store->load(CREDENTIAL_SERVICE, CREDENTIAL_USER);
  if (!value || !*value) return {};
  return **value;
}

std::string AccountClient::_friendly_auth_error(std::string_view failure_text) {
  const std::string text = to_lower_unicode(failure_text);
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("email not confirmed"))
    return "Bevestig eerst je e-mailadres via de link die we je gestuurd hebben.";
  if (has("invalid login credentials")) return "E-mailadres of wachtwoord onjuist.";
  if (has("already registered") || has("already exists") || has("user already"))
    return "Dit e-mailadres heeft al een account. Probeer in te loggen.";
  if (has("password") && (has("short") || has("at least")))
    return "Wachtwoord is te kort (minimaal 6 tekens).";
  // The service's brakes on repeated attempts (429): say to wait rather than "something broke".
  if (has("rate limit") || has("for security purposes, you can only request this"))
    return "Te veel pogingen achter elkaar. Wacht even en probeer het dan opnieuw.";
  return "Er ging iets mis. Probeer het opnieuw.";
}

json AccountClient::classify_photo(std::string_view image_bytes, const std::string& media_type,
                                   const std::string& prompt_text, const std::string& access_token,
                                   const std::function<bool()>& abandon) {
  ClientRequest request;
  request.method = "POST";
  request.url = m_config.supabase_url + "/functions/v1/classify-photo";
  request.timeout = m_options.function_timeout;
  request.headers = {"apikey: " + m_config.anon_key, "Authorization: Bearer " + access_token,
                     CLIENT_INFO, "Content-Type: application/json", "Accept: application/json"};
  request.body = classify_body(image_bytes, media_type, prompt_text);

  request.abandon = abandon;

  auto response = m_http->perform(request);
  if (!response) return network_error(response.error());
  // A 401 (the gateway's "Invalid JWT", the function's own check) has the cause "unauthorized":
  // the token, not the photo, so the caller can renew it.
  if (response->status < 200 || response->status >= 300)
    return network_error(status_failure(*response));
  if (response->header("x-relay-error") == "true") {
    return network_error(
        {CallFailure::relay_error,
         fmt::format("{} (HTTP {})", call_failure_info(CallFailure::relay_error).text,
                     response->status)});
  }
  json answer = json::parse(response->body, nullptr, false);
  // An HTML page from a proxy or a portal, or text cut off: the parser's English words say
  // nothing to the user.
  if (answer.is_discarded()) {
    return network_error(transport_failure(CallFailure::unreadable));
  }
  return answer;
}

}  // namespace mirelune
