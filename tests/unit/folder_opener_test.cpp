/*
 * Points PATH at an empty folder, asks the opener to open that folder, and expects the error for a
 * missing program with its Dutch text. The old PATH comes back when the test's scope ends, also
 * after a failed ASSERT.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/system_error_text.hpp"
#include "platform/folder_opener.hpp"
#include "temp_dir.hpp"

namespace mirelune {
namespace {

// The search path for the time of one test.
class PathFor {
 public:
  explicit PathFor(const std::string& path) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("PATH")) m_old = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFor() {
    if (m_old)
      ::setenv("PATH", m_old->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;

 private:
  // Empty when PATH was not set at all, so that the destructor unsets it instead of leaving an
  // empty value.
  std::optional<std::string> m_old;
};

TEST(XdgFolderOpener, WithoutXdgOpenSaysSoInDutch) {
  testing::TempDir empty;
  PathFor path(empty.path());
  auto opened = xdg_folder_opener()->open(empty.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, OpenerError::Kind::not_installed);
  EXPECT_EQ(opener_error_text(opened.error()), "xdg-open is niet geïnstalleerd");
}

}  // namespace
}  // namespace mirelune
