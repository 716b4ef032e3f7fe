#pragma once
// The one seam through which tests reach the bridge's shared state, to set up what no call can
// (a library edited behind the dialogs, a busy flag, a batch's figures) or to observe it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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

// Polls as events are pushed until `enough` has seen the event it waits for; every event in
// order. The bound only turns an event that never comes into a failure.
inline json events_until(Api& api, const std::function<bool(const json&)>& enough,
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         const std::string& page = "") {
  EventHub& hub = ApiTestAccess::events(api);
  json all = json::array();
  bool done = false;
  for (;;) {
    const std::uint64_t pushed = hub.pushed();
    json got = page.empty() ? poll(api) : call_ok(api, "poll_events", {page});
    for (auto& e : got) {
      done = enough(e) || done;
      all.push_back(std::move(e));
    }
    if (done || !hub.wait_pushed_beyond(pushed, limit)) break;
  }
  if (!done)
    ADD_FAILURE() << "the awaited event did not arrive; events: " << all.dump().substr(0, 2000);
  return all;
}

}  // namespace testing
}  // namespace mirelune
