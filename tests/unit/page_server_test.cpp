/*
 * Runs a real page server over a throwaway ui folder and checks what it answers over HTTP. SetUp
 * lays out the folder, with files beside it that must stay unreachable, and starts the server;
 * TearDown ends it. No port is asked for, so requests go to the one server->port() reports. Raw
 * sockets serve where requests must share a connection or where only connecting matters.
 */
#include "shell/page_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http_probe.hpp"
#include "platform/file_system.hpp"
#include "temp_dir.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;
using testing::http_get;
using testing::http_post;
using testing::ProbeSocket;

// An ofstream makes no folders, so missing parents come first. Binary mode keeps the bytes as
// given on Windows too, which the exact body comparisons rely on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A ui folder with one file of each kind, and secrets beside it that must never be served.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir.path();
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
    // This folder's name begins with the root's own name, so a check that compared the two as bare
    // text would take the file for one inside ui.
    write(base / "ui-old" / "secret.txt", "SECRET-SIBLING");
#ifndef _WIN32
    // A relative link target is read from the folder the link stands in, so ../secret.txt names
    // the file in base. The first three links lead out of ui and must be refused; alias.js stays
    // inside and is served.
    fs::create_symlink("../secret.txt", ui / "leak.txt");
    fs::create_symlink("../ui-old", ui / "old");
    fs::create_symlink(base, ui / "up");
    fs::create_symlink("app.js", ui / "alias.js");
#endif
    PageServerOptions options;
    options.root = ui.string();
    options.files = system_file_system();
    auto started = PageServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    // Ends the server while its folder still stands: dir is a member, destroyed only after
    // TearDown.
    server.reset();
  }
  testing::ProbeAnswer get(std::string_view target) {
    return http_get(server->port(), target);
  }

  testing::TempDir dir;
  fs::path base, ui;
  std::unique_ptr<PageServer> server;
};

// A path ending in a slash gives that folder's index.html, a query plays no part in finding the
// file, and percent codes are decoded: %61 is the letter a, so /%61pp.js gives app.js. SetUp
// writes no bridge.js, yet the server must answer for it.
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
#ifndef _WIN32
      {"/alias.js", "text/javascript; charset=utf-8", "console.log(1);"},  // link inside
#endif
      {"/%61pp.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/bridge.js", "text/javascript; charset=utf-8", ""},  // the window's page loads it too
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = get(tc.path);
    ASSERT_TRUE(res);
    // A row without a type expects a refusal; its null type and body must not reach the
    // comparisons below.
    if (!tc.type) {
      EXPECT_EQ(res.status, 404);
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), tc.type);
    EXPECT_EQ(res.body, tc.body);
  }
}

TEST_F(PageServerTest, AKeptAliveConnectionAnswersEachRequestInTurn) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  ProbeSocket socket(server->port());
  // Sent at once: the server must keep what follows one head for the next request.
  ASSERT_TRUE(socket.send_all("GET /app.js HTTP/1.1\r\n" + host + "\r\n" +
                              "GET /style.css HTTP/1.1\r\n" + host + "\r\n" +
                              "GET /data.json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  // HTTP/1.1 keeps a connection open unless told otherwise, so the close in the third request is
  // what ends the stream after the three answers.
  const auto answers = testing::parse_answers(socket.read_all());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "console.log(1);");
  EXPECT_EQ(answers[1].body, "body{}");
  EXPECT_EQ(answers[2].body, "{}");
  EXPECT_EQ(answers[2].header("Connection"), "close");

  // HEAD names the body's type and length and leaves the body out.
  auto head = testing::http_request(server->port(), "HEAD", "/index.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head.status, 200);
  // The page SetUp wrote: 15 characters of doctype, 7 of opening title tag, 1 of text and 8 of
  // closing tag make 31.
  EXPECT_EQ(head.header("Content-Length"), "31");
  EXPECT_EQ(head.body, "");
}

// In these targets %2e is a dot, %2f a slash and %5c a backslash. /%252e%252e/ decodes once to the
// literal name %2e%2e and becomes .. only when decoded a second time. Any error status will do, as
// long as no secret text comes along.
TEST_F(PageServerTest, NothingOutsideTheUiFolderIsEverServed) {
  const std::string abs_secret = (base / "secret.txt").generic_string();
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
      "/" + (base / "secret.txt").string(),  // the system's own separators
      // A drive letter, a drive-relative name, an alternate stream, a device.
      "/C:/windows/win.ini",
      "/C:secret.txt",
      "/index.html::$DATA",
      "/NUL",
      "/sub/CON",
      "/index.html%00.png",
      "/missing.html",
      "secret.txt",
      "../secret.txt",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto res = get(target);
    if (!res) continue;  // a request the server drops serves nothing either
    EXPECT_GE(res.status, 400);
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
  }
}

TEST_F(PageServerTest, EveryAnswerCarriesThePolicyAndNoCaching) {
  for (const char* path : {"/index.html", "/app.js", "/missing.js", "/../secret.txt"}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    const std::string csp = res.header("Content-Security-Policy");
    // Equality shows that the server sends the constant. The searches below test the constant
    // itself, so loosening the policy fails here even though both sides would still match.
    EXPECT_EQ(csp, kContentSecurityPolicy);
    // Scripts only from the page's own origin: no inline, no eval, no other host.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  }
  auto missing = get("/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Niet gevonden");
}

// The fixture attaches no bridge to its options, so the call path ends as an ordinary 404.
TEST_F(PageServerTest, WindowModeHasNoApi) {
  auto res = http_post(server->port(), "/api/call", R"({"method":"get_state"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res.status, 404);
}

bool can_connect(const char* address, int port) {
  return ProbeSocket(port, address).valid();
}

TEST_F(PageServerTest, ListensOnTheLoopbackAddressOnly) {
  const int port = server->port();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(can_connect("127.0.0.1", port));
  // Bound to 127.0.0.1 itself, not to every address: even another loopback address is refused.
  EXPECT_FALSE(can_connect("127.0.0.2", port));
  for (const auto& address : testing::outside_addresses()) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(can_connect(address.c_str(), port));
  }
}

// The fixture's server is still running, so both hold a port at once. The request shows that the
// second one also serves.
TEST_F(PageServerTest, TwoServersGetTheirOwnPorts) {
  PageServerOptions options;
  options.root = ui.string();
  options.files = system_file_system();
  auto second = PageServer::start(std::move(options));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->port(), server->port());
  auto res = http_get((*second)->port(), "/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res.status, 200);
}

// Starting succeeds without the folder; the missing root shows only when a file is asked for.
TEST(PageServer, MissingUiFolderAnswersNotFound) {
  PageServerOptions options;
  options.root = "/nonexistent/mirelune/ui";
  options.files = system_file_system();
  auto server = PageServer::start(std::move(options));
  ASSERT_TRUE(server.has_value());
  auto res = http_get((*server)->port(), "/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace mirelune
