#include "common/app_paths.hpp"

#include "common/paths.hpp"
#include "platform/app_locations.hpp"

namespace mirelune {

AppPaths compute_app_paths(const std::string& exe_dir, const char* appdata, const char* home,
                           const char* resource_override, bool system_program_dir) {
  AppPaths p;
  p.app_dir = exe_dir;
  p.resource_dir = (resource_override && *resource_override) ? resource_override : exe_dir;
  std::string base = (appdata && *appdata) ? appdata : (home ? home : "");
  p.settings_dir = join_path(base, "BeeldSchikker");
  p.settings_path = join_path(p.settings_dir, "settings.json");
  p.undo_path = join_path(p.settings_dir, "undo.json");
  p.review_path = join_path(p.settings_dir, "review.json");
  // An installed copy keeps each user's register with that user's settings, so that one user's
  // filed names never hide another's photos and removing the package leaves nothing behind.
  if (system_program_dir) {
    p.processed_path = join_path(p.settings_dir, "processed.json");
  } else {
    p.processed_path = join_path(p.app_dir, "processed.json");
    p.processed_fallback_path = join_path(p.settings_dir, "processed.json");
  }
  p.ui_dir = join_path(p.resource_dir, "ui");
  return p;
}

AppPaths compute_app_paths() {
  const std::string home = home_dir();
  const auto appdata = appdata_dir();
  const std::string exe = executable_dir();
  const auto installed = installed_resource_dir(exe);
  auto resource = environment_value("MIRELUNE_RESOURCE_DIR");
  if (!resource || resource->empty()) resource = installed;
  // An installed layout counts wherever its prefix lies (/usr/local, a scratch root).
  const bool system_dir = installed.has_value() || is_system_program_dir(exe);
  return compute_app_paths(exe, appdata ? appdata->c_str() : nullptr, home.c_str(),
                           resource ? resource->c_str() : nullptr, system_dir);
}

}  // namespace mirelune
