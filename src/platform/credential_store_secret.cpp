// The Secret Service back-end (GNOME Keyring, KWallet...) through libsecret.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/credential_store.hpp"

namespace mirelune {

namespace {

// Items are found by their attributes alone, so `secret-tool lookup service Mirelune user
// refresh_token` finds them as well.
const SecretSchema* schema() {
  // Static because every call passes this same schema by pointer. The entry with the null name
  // ends the attribute list.
  static const SecretSchema s = {"org.mirelune.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Runs f(cancellable) and cancels it when it takes longer than `limit`: a locked keyring may
// wait for a prompt that nobody answers, and a dead bus may never reply.
template <class F>
auto with_deadline(std::chrono::milliseconds limit, F&& f) {
  // f runs on the calling thread while a second thread keeps the time. Reaching the limit only
  // requests cancellation: this function returns when f does, so f must pass the cancellable to
  // its blocking call.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate is tested under the mutex before waiting, so an f that finishes before this
    // thread gets here is not missed, and a spurious wake-up does not end the wait early. False
    // means the limit passed with done still unset.
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = f(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_one();
  // The watchdog may still be using the cancellable, so it has to end before the reference is
  // dropped.
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

// The failure of `action`, with the code of the library's error; frees it.
CredentialError take_error(GError* error, CredentialError::Action action) {
  // The code stays 0 when the library reported failure without an error object.
  CredentialError failure{CredentialError::Kind::failed, CredentialError::Store::secret_service,
                          action};
  if (error) {
    failure.code = error->code;
    g_error_free(error);
  }
  return failure;
}

// Each operation is one blocking libsecret call under its own deadline. A call cancelled at the
// limit comes back as an ordinary error, so callers see a timeout as Kind::failed.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_timeout) : m_timeout(call_timeout) {}

  std::expected<void, CredentialError> save(std::string_view service, std::string_view user,
                                            std::string_view secret) override {
    // A string_view need not end in a null character, which the C calls below rely on, hence the
    // copies.
    const std::string s(service), u(user), value(secret);
    // Service "Mirelune" with user "refresh_token" gives "Mirelune (refresh_token)". Lookups go by
    // the attributes, not by this text.
    const std::string label = s + " (" + u + ")";
    return with_deadline(m_timeout, [&](GCancellable* c) -> std::expected<void, CredentialError> {
      GError* error = nullptr;
      if (secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     value.c_str(), c, &error, "service", s.c_str(), "user",
                                     u.c_str(), nullptr))
        return {};
      return std::unexpected(take_error(error, CredentialError::Action::save));
    });
  }

  std::expected<std::optional<std::string>, CredentialError> load(std::string_view service,
                                                                  std::string_view user) override {
    const std::string s(service), u(user);
    return with_deadline(
        m_timeout,
        [&](GCancellable* c) -> std::expected<std::optional<std::string>, CredentialError> {
          GError* error = nullptr;
          gchar* value = secret_password_lookup_sync(schema(), c, &error, "service", s.c_str(),
                                                     "user", u.c_str(), nullptr);
          // A null value means either a failure or a missing entry; only the error tells them
          // apart, so it is tested first.
          if (error) return std::unexpected(take_error(error, CredentialError::Action::load));
          if (!value) return std::optional<std::string>{};
          std::optional<std::string> out{std::string(value)};
          // The library allocated this string and it needs the library's own free function, after
          // the copy is made.
          secret_password_free(value);
          return out;
        });
  }

  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    const std::string s(service), u(user);
    return with_deadline(m_timeout, [&](GCancellable* c) -> std::expected<void, CredentialError> {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), c, &error, "service", s.c_str(), "user", u.c_str(),
                                 nullptr);
      // The call also returns false when nothing matched, so its result is ignored and the error
      // alone decides. That makes removing a missing entry succeed.
      if (error) return std::unexpected(take_error(error, CredentialError::Action::remove));
      return {};
    });
  }

 private:
  std::chrono::milliseconds m_timeout;
};

}  // namespace

std::shared_ptr<CredentialStore> open_system_credential_store(
    std::chrono::milliseconds probe_timeout, std::chrono::milliseconds call_timeout) {
  // The probe connects to the service and opens a session but reads no entry. The reference is
  // dropped at once, as the store object keeps only its timeout.
  const bool answers = with_deadline(probe_timeout, [](GCancellable* c) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
  });
  if (!answers) return nullptr;
  return std::make_shared<SecretServiceStore>(call_timeout);
}

}  // namespace mirelune
