#include "common/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/paths.hpp"

namespace mirelune {

namespace {

std::string executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    // No /proc: the current folder is the best guess left.
    return std::filesystem::current_path(ec).string();
  }
  return exe.parent_path().string();
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir)
    return result->pw_dir;
  return "";
}

}  // namespace

AppPaths compute_app_paths(const std::string& exe_dir, const char* appdata, const char* home,
                           const char* resource_override) {
  AppPaths p;
  p.app_dir = exe_dir;
  p.resource_dir = (resource_override && *resource_override) ? resource_override : exe_dir;
  std::string base = (appdata && *appdata) ? appdata : (home ? home : "");
  p.settings_dir = join_path(base, "BeeldSchikker");
  p.settings_path = join_path(p.settings_dir, "settings.json");
  p.undo_path = join_path(p.settings_dir, "undo.json");
  p.processed_path = join_path(p.app_dir, "processed.json");
  p.ui_dir = join_path(p.resource_dir, "ui");
  return p;
}

AppPaths compute_app_paths() {
  std::string home = home_dir();
  return compute_app_paths(executable_dir(), std::getenv("APPDATA"), home.c_str(),
                           std::getenv("MIRELUNE_RESOURCE_DIR"));
}

}  // namespace mirelune
