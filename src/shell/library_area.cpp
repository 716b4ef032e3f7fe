#include "shell/library_area.hpp"

#include <fmt/core.h>

#include "common/event_hub.hpp"
#include "common/file_error_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"
#include "shell/folder_chooser.hpp"
#include "shell/method_table.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {

std::optional<std::string> LibraryArea::chosen_folder() {
  if (!m_window) return std::nullopt;
  std::optional<std::string> folder;
  try {
    folder = m_window->choose_folder();
  } catch (...) {
    // A dialog that fails counts as a cancel.
  }
  if (!folder || folder->empty()) return std::nullopt;
  // A folder name that is not UTF-8 cannot be kept in the settings file without changing it, so
  // it is refused with a message instead of being stored under a name that no longer exists.
  if (!is_valid_utf8(*folder)) {
    m_events.log(
        fmt::format("Deze map kan niet worden gebruikt, want de naam is geen geldige tekst: {}",
                    sanitize_utf8(*folder)),
        "error");
    return std::nullopt;
  }
  return folder;
}

LibraryArea::LibraryArea(MethodTable& methods, Library& library, ProcessedRegister& processed,
                         EventHub& events, const StateSnapshot& snapshot)
    : m_library(library), m_processed(processed), m_events(events), m_snapshot(snapshot) {
  methods.add("get_settings", [this] { return m_library.settings(); });
  methods.add("save_setting", [this](const std::string& key, const json& value) {
    if (auto saved = m_library.save_setting(key, value); !saved) throw ArgError(saved.error());
  });
  methods.add("select_output_folder", [this] {
    if (auto folder = chosen_folder()) m_library.set_output_folder(*folder);
    return m_library.settings();
  });
  methods.add("clear_output_folder", [this] {
    m_library.set_output_folder("");
    return m_library.settings();
  });
  methods.add("toggle_inbox_folder", [this](const std::string& folder, bool selected) {
    m_library.toggle_inbox_folder(folder, selected);
    return m_snapshot.build();
  });
  methods.add("add_inbox_folder", [this] {
    if (auto folder = chosen_folder()) m_library.add_inbox_folder(*folder);
    return m_snapshot.build();
  });
  methods.add("remove_inbox_folder", [this](const std::string& folder) {
    m_library.remove_inbox_folder(folder);
    return m_snapshot.build();
  });
  methods.add("add_category", [this](const std::optional<std::string>& asked) {
    const std::string name = trim_unicode(asked.value_or(""));
    // The category becomes a folder name when it has no folder of its own; a name that some
    // disk cannot hold is refused here rather than failing every later move into it there.
    if (name.empty()) return m_snapshot.build();  // nothing to add
    if (const NameFault fault = portable_name_fault(name); fault != NameFault::none)
      throw Refusal(fmt::format("De categorie \"{}\" kan geen mapnaam worden. {}",
                                sanitize_utf8(name), name_fault_text(fault)));
    if (auto same = m_library.same_category(name); same && *same != name)
      throw Refusal(fmt::format(
          "De categorie \"{}\" bestaat al als \"{}\"; op veel schijven zouden ze in dezelfde "
          "map terechtkomen.",
          name, *same));
    m_library.add_category(name);
    return m_snapshot.build();
  });
  methods.add("remove_category", [this](const std::string& name) {
    m_library.remove_category(name);
    return m_snapshot.build();
  });
  methods.add("change_category_location", [this](const std::string& cat) {
    if (auto folder = chosen_folder()) m_library.change_category_location(cat, *folder);
    return m_snapshot.build();
  });
  methods.add("clear_processed", [this] { m_processed.clear(); });
}

}  // namespace mirelune
