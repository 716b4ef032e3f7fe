// The library editing methods and the processed-names register's method.
#include <fmt/core.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "library/processed_register.hpp"
#include "shell/api.hpp"

namespace mirelune {

void Api::register_library_methods() {
  // A folder name that is not UTF-8 cannot be kept in the settings file without changing it, so
  // it is refused with a message instead of being stored under a name that no longer exists.
  auto chosen_folder = [this]() -> std::optional<std::string> {
    auto folder = choose_folder();
    if (!folder) return std::nullopt;
    if (!is_valid_utf8(*folder)) {
      _log(fmt::format("Deze map kan niet worden gebruikt, want de naam is geen geldige tekst: {}",
                       sanitize_utf8(*folder)),
           "error");
      return std::nullopt;
    }
    return folder;
  };

  m_methods.add("get_settings", [this] { return library.settings(); });
  m_methods.add("save_setting", [this](const std::string& key, const json& value) {
    if (auto saved = library.save_setting(key, value); !saved) throw ArgError(saved.error());
  });
  m_methods.add("select_output_folder", [this, chosen_folder] {
    if (auto folder = chosen_folder()) library.set_output_folder(*folder);
    return library.settings();
  });
  m_methods.add("clear_output_folder", [this] {
    library.set_output_folder("");
    return library.settings();
  });
  m_methods.add("toggle_inbox_folder", [this](const std::string& folder, bool selected) {
    library.toggle_inbox_folder(folder, selected);
    return _build_state();
  });
  m_methods.add("add_inbox_folder", [this, chosen_folder] {
    if (auto folder = chosen_folder()) library.add_inbox_folder(*folder);
    return _build_state();
  });
  m_methods.add("remove_inbox_folder", [this](const std::string& folder) {
    library.remove_inbox_folder(folder);
    return _build_state();
  });
  m_methods.add("add_category", [this](std::optional<std::string> asked) {
    const std::string name = trim_unicode(asked.value_or(""));
    // The category becomes a folder name when it has no folder of its own; a name that can
    // never be one is refused here rather than failing every later move into it.
    if (!name.empty() && !is_plain_name(name)) {
      json state = _build_state();
      state["error"] = fmt::format(
          "De categorie \"{}\" kan geen mapnaam worden. Gebruik geen \"/\" of \"\\\" in de "
          "naam, en niet alleen \".\" of \"..\".",
          sanitize_utf8(name));
      return state;
    }
    library.add_category(name);
    return _build_state();
  });
  m_methods.add("remove_category", [this](const std::string& name) {
    library.remove_category(name);
    return _build_state();
  });
  m_methods.add("change_category_location", [this, chosen_folder](const std::string& cat) {
    if (auto folder = chosen_folder()) library.change_category_location(cat, *folder);
    return _build_state();
  });
  m_methods.add("clear_processed", [this] { processed_register().clear(); });
}

}  // namespace mirelune
