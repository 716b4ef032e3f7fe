#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <vector>

#include "platform/app_locations.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
    out = from_wide(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string executable_dir() {
  // Long paths are allowed, so grow the buffer until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) {
      std::wstring exe(buf.data(), n);
      const auto cut = exe.find_last_of(L"\\/");
      return from_wide(cut == std::wstring::npos ? std::wstring() : exe.substr(0, cut));
    }
    if (buf.size() >= 32768) break;
    buf.resize(buf.size() * 2);
  }
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, cwd.data());
  cwd.resize(got < n ? got : 0);
  return from_wide(cwd);
}

std::string home_dir() {
  if (auto profile = environment_value("USERPROFILE"); profile && !profile->empty())
    return *profile;
  return known_folder(FOLDERID_Profile).value_or("");
}

std::optional<std::string> environment_value(const char* name) {
  // The wide environment: the narrow one is in the ANSI code page and loses characters.
  const std::wstring wname = to_wide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (got >= n) return std::nullopt;
  value.resize(got);
  return from_wide(value);
}

std::optional<std::string> appdata_dir() {
  if (auto value = environment_value("APPDATA")) return value;
  return known_folder(FOLDERID_RoamingAppData);
}

bool is_system_program_dir(const std::string& exe_dir) {
  // Access rights on a folder cannot be read off its attributes; the folders the system keeps
  // programs in are what an installer uses, and no user may write to them without elevation.
  const std::wstring dir = to_wide(exe_dir);
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_Windows}) {
    const auto root = known_folder(id);
    if (!root) continue;
    const std::wstring prefix = to_wide(*root);
    if (dir.size() < prefix.size()) continue;
    const bool boundary =
        dir.size() == prefix.size() || dir[prefix.size()] == L'\\' || dir[prefix.size()] == L'/';
    if (boundary &&
        CompareStringOrdinal(dir.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                             static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL)
      return true;
  }
  return false;
}

std::optional<std::string> installed_resource_dir(const std::string&) {
  // The Windows program keeps its page beside itself.
  return std::nullopt;
}

}  // namespace mirelune
