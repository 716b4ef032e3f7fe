#include "shell/origin.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

TEST(PageOrigin, OnlyTheExactLoopbackOriginIsAccepted) {
  constexpr int kPort = 8080;
  const char* accepted[] = {
      "http://127.0.0.1:8080/",
      "http://127.0.0.1:8080/index.html",
      "http://127.0.0.1:8080/index.html#token=ab",
      "http://127.0.0.1:8080/sub/page.html?x=1",
  };
  for (const char* uri : accepted) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(is_page_origin(uri, kPort));
  }
  const char* refused[] = {
      "http://127.0.0.1:8081/index.html",   // other port
      "http://127.0.0.1:80801/index.html",  // port extended
      "http://127.0.0.1:808/index.html",    // port cut short
      "http://127.0.0.1/index.html",        // no port
      "http://localhost:8080/index.html",   // host name instead of the number
      "https://127.0.0.1:8080/index.html",  // other scheme
      "HTTP://127.0.0.1:8080/index.html",
      "http://127.0.0.1.evil:8080/index.html",  // prefix-extended host
      "http://127.0.0.1.evil/",
      "http://127.0.0.1:8080.evil/",
      "http://127.0.0.1:8080@evil.example/",  // user part
      "http://user@127.0.0.1:8080/",
      "http://127.0.0.10:8080/",
      "http://127.0.0.1:8080",  // not at the origin's path
      "file:///index.html",
      "file://127.0.0.1:8080/index.html",
      "about:blank",
      "",
      " http://127.0.0.1:8080/",
  };
  for (const char* uri : refused) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(is_page_origin(uri, kPort));
  }
}

TEST(PageOrigin, InvalidPortAcceptsNothing) {
  EXPECT_FALSE(is_page_origin("http://127.0.0.1:0/", 0));
  EXPECT_FALSE(is_page_origin("http://127.0.0.1:-1/", -1));
  EXPECT_EQ(page_address(4321), "http://127.0.0.1:4321/index.html");
}

}  // namespace
}  // namespace mirelune
