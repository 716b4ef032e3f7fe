/*
 * Pins down which folders and files the program uses, as worked out by compute_app_paths. Two
 * table tests pass every input in themselves, with the program folder fixed at kExeDir, and
 * compare plain strings; they run the same rows with and without the final true argument, which
 * changes where processed.json goes. The remaining tests depend on the running process, its
 * environment or real folders on disk, so each platform compiles its own set.
 */
#include "common/app_paths.hpp"
#include "platform/app_locations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mirelune {
namespace {

// One row: the first three fields go into compute_app_paths, the last two are the folders expected
// back. In appdata and resource, nullptr stands for not set and "" for set but empty; both must
// lead to the fallback.
struct Case {
  const char* appdata;
  const char* home;
  const char* resource;
  const char* settings_dir;
  const char* resource_dir;
};

// The native rules: the paths are joined with the system's own separator.
#ifdef _WIN32
constexpr const char* kExeDir = R"(C:\Program Files\Mirelune)";
// A trailing backslash on the roaming folder must not be doubled. A bare "D:" is a drive without a
// root, so joining adds no separator and the result is D:BeeldSchikker, relative to that drive's
// current folder.
const Case kCases[] = {
    {R"(C:\Users\an\AppData\Roaming)", R"(C:\Users\an)", nullptr,
     R"(C:\Users\an\AppData\Roaming\BeeldSchikker)", kExeDir},
    {R"(C:\Users\an\AppData\Roaming\)", R"(C:\Users\an)", nullptr,
     R"(C:\Users\an\AppData\Roaming\BeeldSchikker)", kExeDir},
    {"", R"(C:\Users\an)", nullptr, R"(C:\Users\an\BeeldSchikker)", kExeDir},
    {nullptr, R"(C:\Users\an)", "", R"(C:\Users\an\BeeldSchikker)", kExeDir},
    {nullptr, R"(C:\Users\an)", R"(D:\res)", R"(C:\Users\an\BeeldSchikker)", R"(D:\res)"},
    {"D:", R"(C:\Users\an)", nullptr, R"(D:BeeldSchikker)", kExeDir},
};
constexpr char kSep = '\\';
#else
constexpr const char* kExeDir = "/opt/m";
// An empty resource gives the program folder just as nullptr does; only the last row moves
// resource_dir away from it.
const Case kCases[] = {
    {"/data/roaming", "/home/an", nullptr, "/data/roaming/BeeldSchikker", kExeDir},
    {"/data/roaming/", "/home/an", nullptr, "/data/roaming/BeeldSchikker", kExeDir},
    {"", "/home/an", nullptr, "/home/an/BeeldSchikker", kExeDir},
    {nullptr, "/home/an", "", "/home/an/BeeldSchikker", kExeDir},
    {nullptr, "/home/an", "/srv/res", "/home/an/BeeldSchikker", "/srv/res"},
};
constexpr char kSep = '/';
#endif

// Puts in exactly one separator, so dir must not end in one itself.
std::string under(const std::string& dir, const char* name) {
  return dir + kSep + name;
}

TEST(AppPaths, SettingsFolderFromAppdataElseHome) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.appdata ? c.appdata : "(unset)");
    AppPaths p = compute_app_paths(kExeDir, c.appdata, c.home, c.resource);
    EXPECT_EQ(p.app_dir, kExeDir);
    EXPECT_EQ(p.settings_dir, c.settings_dir);
    EXPECT_EQ(p.settings_path, under(c.settings_dir, "settings.json"));
    EXPECT_EQ(p.undo_path, under(c.settings_dir, "undo.json"));
    EXPECT_EQ(p.review_path, under(c.settings_dir, "review.json"));
    // The register lies beside the program, whatever APPDATA says; the settings folder only
    // takes it when the program folder cannot be written.
    EXPECT_EQ(p.processed_path, under(kExeDir, "processed.json"));
    EXPECT_EQ(p.processed_fallback_path, under(c.settings_dir, "processed.json"));
    EXPECT_EQ(p.resource_dir, c.resource_dir);
    // The page follows resource_dir, not the program folder: with /srv/res it is /srv/res/ui.
    EXPECT_EQ(p.ui_dir, under(c.resource_dir, "ui"));
  }
}

TEST(AppPaths, AnInstalledCopyKeepsTheRegisterWithTheUsersSettings) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.appdata ? c.appdata : "(unset)");
    AppPaths p = compute_app_paths(kExeDir, c.appdata, c.home, c.resource, true);
    EXPECT_EQ(p.processed_path, under(c.settings_dir, "processed.json"));
    // The register is already in the settings folder here, so there is no second place to fall
    // back to.
    EXPECT_EQ(p.processed_fallback_path, "");
    EXPECT_EQ(p.settings_path, under(c.settings_dir, "settings.json"));
  }
}

#ifdef _WIN32
// The wide environment and module name, so that names outside the ANSI code page survive.
struct EnvOverride {
  // The buffer holds the longest value Windows allows, 32767 characters and the terminator. A null
  // value removes the variable for the life of this object.
  EnvOverride(const wchar_t* name, const wchar_t* value) : m_name(name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 && n < 32768) m_old = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  // With nothing saved in m_old, the null pointer removes the variable again.
  ~EnvOverride() { SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }
  // Not a copy: the name must outlive this object, which the literals passed here do.
  const wchar_t* m_name;
  std::optional<std::wstring> m_old;
};

TEST(AppPaths, RealProcessUsesTheExecutableFolderAndTheWideAppdata) {
  {
    EnvOverride appdata(L"APPDATA", L"C:\\Gebruikers\\Zo\u00eb \u0141\u00f3d\u017a\\Roaming");
    AppPaths p = compute_app_paths();
    // The expected text is UTF-8, so U+00EB becomes C3 AB. The literal is split before the "d"
    // because a hex escape would otherwise swallow it as another digit.
    EXPECT_EQ(p.settings_dir,
              "C:\\Gebruikers\\Zo\xC3\xAB \xC5\x81\xC3\xB3"
              "d\xC5\xBA\\Roaming\\BeeldSchikker");
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    // Going through u8string makes the path read app_dir as UTF-8; a plain char string would be
    // read in the ANSI code page.
    EXPECT_EQ(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(p.app_dir.c_str()))),
        std::filesystem::path(std::wstring(exe, n)).parent_path());
    EXPECT_EQ(p.processed_path, p.app_dir + "\\processed.json");
  }
  {
    // Without the variable, the roaming folder it normally names.
    EnvOverride appdata(L"APPDATA", nullptr);
    AppPaths p = compute_app_paths();
    EXPECT_NE(p.settings_dir.find("\\BeeldSchikker"), std::string::npos);
    // Longer than the name directly under a drive root, so a real parent folder was found.
    EXPECT_GT(p.settings_dir.size(), std::string("C:\\BeeldSchikker").size()) << p.settings_dir;
  }
}
#else
TEST(AppPaths, ShippedFilesBesideTheProgramElseInTheInstalledDataFolder) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("mirelune-paths-" + std::to_string(::getpid()));
  const fs::path exe = root / "usr/lib/mirelune";
  // Normalising works on the text alone, so it can be done before the folder exists.
  const fs::path installed = (exe / MIRELUNE_INSTALLED_RESOURCE_DIR).lexically_normal();
  fs::create_directories(exe);
  EXPECT_EQ(installed_resource_dir(exe.string()), std::nullopt) << "no ui anywhere";
  // Installed: only the data folder has the page.
  fs::create_directories(installed / "ui");
  const auto found = installed_resource_dir(exe.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found), installed.parent_path() / installed.filename());
  EXPECT_EQ(compute_app_paths(exe.string(), nullptr, "/home/an", found->c_str()).ui_dir,
            (fs::path(*found) / "ui").string());
  // A build folder: the page beside the program wins.
  fs::create_directories(exe / "ui");
  // No value means there is no separate data folder to pass on, and a null resource leaves
  // resource_dir at the program folder.
  EXPECT_EQ(installed_resource_dir(exe.string()), std::nullopt);
  fs::remove_all(root);
}

TEST(AppPaths, SystemFoldersAreThePackageManagersEvenForRoot) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(is_system_program_dir("/usr/lib/mirelune"));
  // Dots and a trailing slash must not change the answer.
  EXPECT_TRUE(is_system_program_dir("/usr/lib/../lib/mirelune/"));
  const fs::path dir =
      fs::temp_directory_path() / ("mirelune-sysdir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_FALSE(is_system_program_dir(dir.string()));
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write anywhere; for everyone else a folder they cannot write is the system's.
  EXPECT_EQ(is_system_program_dir(dir.string()), ::geteuid() != 0);
  fs::permissions(dir, fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(AppPaths, RealProcessUsesTheExecutableFolder) {
  AppPaths p = compute_app_paths();
  char buf[4096];
  // readlink writes no terminator, so one byte is kept free for the zero stored at buf[n]. The
  // assertion before that store also stops a failed call, which returns -1, from indexing in front
  // of the buffer.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_EQ(p.app_dir, std::filesystem::path(buf).parent_path().string());
  EXPECT_EQ(p.processed_path, p.app_dir + "/processed.json");
  EXPECT_FALSE(p.settings_dir.empty());
}
#endif

}  // namespace
}  // namespace mirelune
