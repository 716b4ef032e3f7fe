#pragma once
// An account client that answers nothing: test fakes derive from it and override only the
// operations their test is about.
#include "auth/account_service.hpp"

namespace mirelune::testing {

class NullAccount : public AccountService {
 public:
  json sign_up(const json&, const json&, const json&) override { return nullptr; }
  json sign_in(const json&, const json&) override { return nullptr; }
  json request_password_reset(const json&) override { return nullptr; }
  json restore_session() override { return nullptr; }
  std::expected<json, RenewalFailure> renew_session(const std::string&) override {
    return std::unexpected(RenewalFailure::unreachable);
  }
  void sign_out() override {}
  json get_profile(const std::string&) override { return nullptr; }
  void clear_session() override {}
  bool remembers_sign_in() const override { return true; }
  json classify_photo(std::string_view, const std::string&, const std::string&, const std::string&,
                      const std::function<bool()>&) override {
    return nullptr;
  }
};

}  // namespace mirelune::testing
