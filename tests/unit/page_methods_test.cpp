// The page's method names against the program's method table: the page calls nothing the
// program lacks, and the program offers nothing the page has no use for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every name the page's scripts call, and every name its table of action texts lists.
std::set<std::string> page_method_names(const fs::path& ui) {
  std::set<std::string> names;
  const std::regex called(R"((?:\bcall|\brawCall)\(\s*'([a-z_]+)')");
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (entry.path().extension() != ".js") continue;
    const std::string text = read_all(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), called), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  const std::string api = read_all(ui / "js" / "api.js");
  const auto begin = api.find("const ACTIONS = {");
  const auto stop = api.find("\n};", begin);
  EXPECT_NE(begin, std::string::npos);
  const std::string table = api.substr(begin, stop - begin);
  const std::regex key(R"(\n  ([a-z_]+):)");
  for (std::sregex_iterator it(table.begin(), table.end(), key), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(PageMethods, ThePageAndTheProgramAgreeOnTheMethods) {
  testing::TempDir dir;
  AppPaths paths =
      compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
  Api api(ApiDeps{paths, nullptr, nullptr, mirelune::testing::system_disk_environment()});
  const auto table = api.method_names();
  const std::set<std::string> program(table.begin(), table.end());
  const std::set<std::string> page = page_method_names(fs::path(MIRELUNE_SOURCE_DIR) / "ui");
  for (const auto& name : page) EXPECT_TRUE(program.contains(name)) << "page calls " << name;
  // Offered for automation and kept for stored pages, though this page does not call it.
  const std::set<std::string> not_called = {"select_item"};
  for (const auto& name : program)
    EXPECT_TRUE(page.contains(name) || not_called.contains(name)) << "page never calls " << name;
}

}  // namespace
}  // namespace mirelune
