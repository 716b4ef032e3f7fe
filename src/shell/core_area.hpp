#pragma once
// The methods every page uses all the time: its events, the activity log and the state.
#include <cstddef>

namespace mirelune {

// The longest page id a poll may carry.
inline constexpr std::size_t kMaxPageIdBytes = 64;

class EventHub;
class MethodTable;
class StateSnapshot;

class CoreArea {
 public:
  CoreArea(MethodTable& methods, EventHub& events, const StateSnapshot& snapshot);

 private:
  EventHub& m_events;
  const StateSnapshot& m_snapshot;
};

}  // namespace mirelune
