#pragma once
// The operating system's per-user secret store, one entry per (service, user) pair. Linux uses
// the Secret Service (libsecret), Windows the Credential Manager; each back-end brings its own
// open_system_credential_store().
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirelune {

// Why an operation on the store failed; the words for it are the caller's.
struct CredentialError {
  enum class Kind {
    failed,    // the store refused or did not answer: `code` is its error number, 0 for none
    too_long,  // the secret is longer than the store holds
  };
  enum class Store { secret_service, windows };
  enum class Action { save, load, remove };
  CredentialError(Kind k, Store s, Action a, long c = 0) : kind(k), store(s), action(a), code(c) {}
  Kind kind;
  Store store;
  Action action;
  long code;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Writes the secret, replacing an earlier one.
  virtual std::expected<void, CredentialError> save(std::string_view service, std::string_view user,
                                                    std::string_view secret) = 0;
  // The secret, or nothing when the entry does not exist.
  virtual std::expected<std::optional<std::string>, CredentialError> load(
      std::string_view service, std::string_view user) = 0;
  // Removing an entry that does not exist succeeds.
  virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                      std::string_view user) = 0;
};

// The system's store when one answers within `probe_timeout`, else null (no store this run).
// Every later operation is bounded by `call_timeout`: long enough to answer an unlock prompt,
// short enough that a store that stops answering never hangs the program.
std::shared_ptr<CredentialStore> open_system_credential_store(
    std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(2000),
    std::chrono::milliseconds call_timeout = std::chrono::milliseconds(30000));

// Kept in memory for the run; for tests.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> save(std::string_view service, std::string_view user,
                                            std::string_view secret) override {
    std::lock_guard lock(m_mutex);
    m_entries[key(service, user)] = std::string(secret);
    return {};
  }
  std::expected<std::optional<std::string>, CredentialError> load(std::string_view service,
                                                                  std::string_view user) override {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key(service, user));
    if (it == m_entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    std::lock_guard lock(m_mutex);
    m_entries.erase(key(service, user));
    return {};
  }

 private:
  static std::string key(std::string_view service, std::string_view user) {
    return std::string(service) + '\0' + std::string(user);
  }
  std::mutex m_mutex;
  std::map<std::string, std::string> m_entries;
};

}  // namespace mirelune
