#include "shell/core_area.hpp"

#include <optional>
#include <string>

#include "common/event_hub.hpp"
#include "shell/method_table.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {

CoreArea::CoreArea(MethodTable& methods, EventHub& events, const StateSnapshot& snapshot)
    : m_events(events), m_snapshot(snapshot) {
  // The page's own id (from its bridge script) gives it its own cursor on the queue.
  methods.add("poll_events", [this](const std::optional<std::string>& id) {
    const std::string page = id.value_or("");
    if (page.size() > kMaxPageIdBytes) throw ArgError("Argument 1 is geen geldige pagina");
    return m_events.poll(page);
  });
  methods.add("get_log", [this] { return m_events.log_entries(); });
  methods.add("get_state", [this] { return m_snapshot.build(); });
  // The item id is accepted and has no effect.
  methods.add("select_item", [this] { return m_snapshot.build(); });
}

}  // namespace mirelune
