#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/app_locations.hpp"

namespace mirelune {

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

std::optional<std::string> environment_value(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> appdata_dir() {
  return environment_value("APPDATA");
}

bool is_system_program_dir(const std::string& exe_dir) {
  // Under /usr even for root, who may write there: that folder belongs to the package manager.
  const std::string dir = std::filesystem::path(exe_dir).lexically_normal().string();
  if (dir == "/usr" || dir.starts_with("/usr/")) return true;
  return ::access(exe_dir.c_str(), W_OK) != 0;
}

std::optional<std::string> installed_resource_dir(const std::string& exe_dir) {
  std::error_code ec;
  const std::filesystem::path exe(exe_dir);
  if (std::filesystem::is_directory(exe / "ui", ec)) return std::nullopt;
#ifdef MIRELUNE_INSTALLED_RESOURCE_DIR
  // Where the install rules put it, relative to the executable's folder.
  const std::filesystem::path installed =
      (exe / MIRELUNE_INSTALLED_RESOURCE_DIR).lexically_normal();
  if (std::filesystem::is_directory(installed / "ui", ec)) {
    std::string dir = installed.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
#endif
  return std::nullopt;
}

}  // namespace mirelune
