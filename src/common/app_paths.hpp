#pragma once
// Where the program keeps its files; computed once at start, never changed.
#include <string>

namespace mirelune {

struct AppPaths {
  std::string app_dir;        // folder of the running executable
  std::string resource_dir;   // folder of the shipped files (the ui folder lives here): the
                              // program folder, or the installed shared-data folder
  std::string settings_dir;   // $APPDATA or home, + "BeeldSchikker"
  std::string settings_path;  // settings_dir + "settings.json"
  std::string undo_path;      // settings_dir + "undo.json"
  std::string review_path;    // settings_dir + "review.json": the open review; "" keeps none
  // app_dir + "processed.json"; settings_dir + "processed.json" when the program runs from a
  // system folder
  std::string processed_path;
  // settings_dir + "processed.json": where the register goes when app_dir cannot be written;
  // empty when processed_path already lies there
  std::string processed_fallback_path;
  std::string ui_dir;  // resource_dir + "ui"
};

// The real paths of this process. MIRELUNE_RESOURCE_DIR, when set, replaces the resource folder;
// otherwise an installed program's shared-data folder does, when the page lies there.
AppPaths compute_app_paths();
// The same rules from given inputs, for tests.
AppPaths compute_app_paths(const std::string& exe_dir, const char* appdata, const char* home,
                           const char* resource_override, bool system_program_dir = false);

}  // namespace mirelune
