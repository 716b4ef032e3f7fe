#pragma once
// The one seam through which tests reach the bridge's shared state, to set up what no call can
// (a library edited behind the dialogs, a busy flag, a batch's figures) or to observe it.
#include <gtest/gtest.h>

#include <string_view>

#include "shell/api.hpp"

namespace mirelune {

struct ApiTestAccess {
  static EventHub& events(Api& api) { return api.m_events; }
  static Library& library(Api& api) { return api.m_library; }
  static SignInRecords& sign_in(Api& api) { return api.m_sign_in; }
  static BatchFigures& figures(Api& api) { return api.m_figures; }
  static Busy& busy(Api& api) { return api.m_busy; }
  static json state(Api& api) { return api.m_snapshot.build(); }
  static const AppPaths& paths(Api& api) { return api.m_deps.paths; }
};

namespace testing {

// The answer of a call that must succeed; null (and a failure) otherwise.
inline json call_ok(Api& api, std::string_view method, json args = json::array()) {
  auto r = api.call(method, args);
  if (!r) ADD_FAILURE() << method << ": " << r.error();
  return r ? *r : json();
}

// Every event since the last poll, as the page's poll without a page id gets them.
inline json poll(Api& api) {
  return call_ok(api, "poll_events");
}

}  // namespace testing
}  // namespace mirelune
