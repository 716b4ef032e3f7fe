#include "common/app_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mirelune {
namespace {

TEST(AppPaths, SettingsFolderFromAppdataElseHome) {
  struct Case {
    const char* appdata;
    const char* home;
    const char* resource;
    const char* settings_dir;
    const char* resource_dir;
  };
  const Case cases[] = {
      {"/data/roaming", "/home/an", nullptr, "/data/roaming/BeeldSchikker", "/opt/m"},
      {"/data/roaming/", "/home/an", nullptr, "/data/roaming/BeeldSchikker", "/opt/m"},
      {"", "/home/an", nullptr, "/home/an/BeeldSchikker", "/opt/m"},
      {nullptr, "/home/an", "", "/home/an/BeeldSchikker", "/opt/m"},
      {nullptr, "/home/an", "/srv/res", "/home/an/BeeldSchikker", "/srv/res"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appdata ? c.appdata : "(unset)");
    AppPaths p = compute_app_paths("/opt/m", c.appdata, c.home, c.resource);
    EXPECT_EQ(p.app_dir, "/opt/m");
    EXPECT_EQ(p.settings_dir, c.settings_dir);
    EXPECT_EQ(p.settings_path, std::string(c.settings_dir) + "/settings.json");
    EXPECT_EQ(p.undo_path, std::string(c.settings_dir) + "/undo.json");
    // The register always lies beside the program, whatever APPDATA says.
    EXPECT_EQ(p.processed_path, "/opt/m/processed.json");
    EXPECT_EQ(p.resource_dir, c.resource_dir);
    EXPECT_EQ(p.ui_dir, std::string(c.resource_dir) + "/ui");
  }
}

TEST(AppPaths, RealProcessUsesTheExecutableFolder) {
  AppPaths p = compute_app_paths();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_EQ(p.app_dir, std::filesystem::path(buf).parent_path().string());
  EXPECT_EQ(p.processed_path, p.app_dir + "/processed.json");
  EXPECT_FALSE(p.settings_dir.empty());
}

}  // namespace
}  // namespace mirelune
