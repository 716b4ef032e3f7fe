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

  add_method("get_settings", [this](const Args&) { return library.settings(); });
  add_method("save_setting", [this](const Args& a) {
    std::string key = a.text(0);
    if (auto saved = library.save_setting(key, a.value(1)); !saved) throw ArgError(saved.error());
    return json(nullptr);
  });
  add_method("select_output_folder", [this, chosen_folder](const Args&) {
    if (auto folder = chosen_folder()) library.set_output_folder(*folder);
    return library.settings();
  });
  add_method("clear_output_folder", [this](const Args&) {
    library.set_output_folder("");
    return library.settings();
  });
  add_method("toggle_inbox_folder", [this](const Args& a) {
    std::string folder = a.text(0);
    library.toggle_inbox_folder(folder, a.boolean(1));
    return _build_state();
  });
  add_method("add_inbox_folder", [this, chosen_folder](const Args&) {
    if (auto folder = chosen_folder()) library.add_inbox_folder(*folder);
    return _build_state();
  });
  add_method("remove_inbox_folder", [this](const Args& a) {
    library.remove_inbox_folder(a.text(0));
    return _build_state();
  });
  add_method("add_category", [this](const Args& a) {
    const std::string name = trim_unicode(a.text(0, ""));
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
  add_method("remove_category", [this](const Args& a) {
    library.remove_category(a.text(0));
    return _build_state();
  });
  add_method("change_category_location", [this, chosen_folder](const Args& a) {
    std::string cat = a.text(0);
    if (auto folder = chosen_folder()) library.change_category_location(cat, *folder);
    return _build_state();
  });
  add_method("clear_processed", [this](const Args&) {
    processed_register().clear();
    return json(nullptr);
  });
}

}  // namespace mirelune
