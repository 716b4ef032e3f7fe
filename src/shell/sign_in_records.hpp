#pragma once
// The signed-in session and profile of this run. The account methods replace them whole; the
// state snapshot and the classifier read them from any thread.
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"

namespace mirelune {

class SignInRecords {
 public:
  std::shared_ptr<const json> session() const {
    std::lock_guard lock(m_mutex);
    return m_session;
  }
  std::shared_ptr<const json> profile() const {
    std::lock_guard lock(m_mutex);
    return m_profile;
  }
  void set_session(json s) {
    auto p = std::make_shared<const json>(std::move(s));
    std::lock_guard lock(m_mutex);
    m_session.swap(p);
  }
  // Replaces the session only while it is still `expected` (the very record read before): a
  // renewal that ends after a sign-in or sign-out leaves their record in place.
  bool replace_session_if(const std::shared_ptr<const json>& expected, json s) {
    auto p = std::make_shared<const json>(std::move(s));
    std::lock_guard lock(m_mutex);
    if (m_session != expected) return false;
    m_session.swap(p);
    return true;
  }
  void set_profile(json p) {
    auto q = std::make_shared<const json>(std::move(p));
    std::lock_guard lock(m_mutex);
    m_profile.swap(q);
  }
  // The session's access token, or "" when signed out.
  std::string access_token() const {
    auto s = session();
    return s ? text_or_empty(*s, "access_token") : std::string();
  }

 private:
  // A plain lock around the two pointers: libstdc++ 12's atomic<shared_ptr> trips
  // ThreadSanitizer, and the lock is held only to copy or swap a pointer.
  mutable std::mutex m_mutex;
  std::shared_ptr<const json> m_session = std::make_shared<const json>(json::object());
  std::shared_ptr<const json> m_profile = std::make_shared<const json>(json::object());
};

}  // namespace mirelune
