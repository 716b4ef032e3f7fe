#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mirelune {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A ui folder with one file of each kind, and secrets beside it that must never be served.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirelune-pages-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    ui = base / "ui";
    write(ui / "index.html", "<!doctype html><title>t</title>");
    write(ui / "app.js", "console.log(1);");
    write(ui / "mod.mjs", "export {};");
    write(ui / "style.css", "body{}");
    write(ui / "assets" / "logo.png", "\x89PNG");
    write(ui / "favicon.ico", "ico");
    write(ui / "icon.svg", "<svg/>");
    write(ui / "data.json", "{}");
    write(ui / "sub" / "index.html", "sub page");
    write(base / "secret.txt", "SECRET-OUTSIDE");
    write(base / "ui-old" / "secret.txt", "SECRET-SIBLING");
    fs::create_symlink("../secret.txt", ui / "leak.txt");
    fs::create_symlink("../ui-old", ui / "old");
    fs::create_symlink(base, ui / "up");
    fs::create_symlink("app.js", ui / "alias.js");
    PageServerOptions options;
    options.root = ui;
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(base);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_url_encode(false);  // send the request paths exactly as written
    return c;
  }

  fs::path base, ui;
  std::unique_ptr<PageServer> server;
};

TEST_F(PageServerTest, ServesFilesWithTheirContentTypes) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/sub/", "text/html; charset=utf-8", "sub page"},
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/app.js?v=2", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/mod.mjs", "text/javascript; charset=utf-8", "export {};"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/assets/logo.png", "image/png", "\x89PNG"},
      {"/assets/../favicon.ico", nullptr, nullptr},  // ".." is refused even when it stays inside
      {"/favicon.ico", "image/x-icon", "ico"},
      {"/icon.svg", "image/svg+xml", "<svg/>"},
      {"/data.json", "application/json", "{}"},
      {"/alias.js", "text/javascript; charset=utf-8", "console.log(1);"},  // link inside
      {"/%61pp.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/bridge.js", "text/javascript; charset=utf-8", ""},  // the window's page loads it too
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Get(tc.path);
    ASSERT_TRUE(res);
    if (!tc.type) {
      EXPECT_EQ(res->status, 404);
      continue;
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), tc.type);
    EXPECT_EQ(res->body, tc.body);
  }
}

TEST_F(PageServerTest, NothingOutsideTheUiFolderIsEverServed) {
  const std::string abs_secret = (base / "secret.txt").string();
  const std::string targets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/..%2fsecret.txt",
      "/.%2e/secret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/sub\\..\\..\\secret.txt",
      "/%252e%252e/secret.txt",
      "/" + abs_secret,
      "/" + abs_secret.substr(1),
      abs_secret,
      "//" + abs_secret,
      "/leak.txt",        // symlink leading out
      "/old/secret.txt",  // symlink to a sibling whose name starts like the root
      "/up/secret.txt",   // symlink to the parent folder
      "/up/ui/../secret.txt",
      "/index.html%00.png",
      "/missing.html",
      "secret.txt",
      "../secret.txt",
  };
  auto c = client();
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto res = c.Get(target);
    if (!res) continue;  // a request the server drops serves nothing either
    EXPECT_GE(res->status, 400);
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
  }
}

TEST_F(PageServerTest, EveryAnswerCarriesThePolicyAndNoCaching) {
  auto c = client();
  for (const char* path : {"/index.html", "/app.js", "/missing.js", "/../secret.txt"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_EQ(csp, kContentSecurityPolicy);
    // Scripts only from the page's own origin: no inline, no eval, no other host.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  }
  auto missing = c.Get("/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(PageServerTest, WindowModeHasNoApi) {
  auto res = client().Post("/api/call", R"({"method":"get_state"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

bool can_connect(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST_F(PageServerTest, ListensOnTheLoopbackAddressOnly) {
  const int port = server->port();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(can_connect("127.0.0.1", port));
  // Bound to 127.0.0.1 itself, not to every address: even another loopback address is refused.
  EXPECT_FALSE(can_connect("127.0.0.2", port));
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).starts_with("127.")) continue;
    SCOPED_TRACE(text);
    EXPECT_FALSE(can_connect(text, port));
  }
  freeifaddrs(list);
}

TEST_F(PageServerTest, TwoServersGetTheirOwnPorts) {
  PageServerOptions options;
  options.root = ui;
  auto second = PageServer::start(std::move(options));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->port(), server->port());
  auto res = httplib::Client("127.0.0.1", (*second)->port()).Get("/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(PageServer, MissingUiFolderAnswersNotFound) {
  PageServerOptions options;
  options.root = "/nonexistent/mirelune/ui";
  auto server = PageServer::start(std::move(options));
  ASSERT_TRUE(server.has_value());
  auto res = httplib::Client("127.0.0.1", (*server)->port()).Get("/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace mirelune
