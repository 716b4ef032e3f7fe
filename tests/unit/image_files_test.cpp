#include "common/image_files.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

TEST(ImageFiles, NameTest) {
  const char* pass[] = {"a.jpg",  "a.JPG",       "IMG_0001.Jpeg", "x.png",   "x.webp",  "x.BMP",
                        "a..jpg", ".hidden.jpg", "..a.png",       "map.png", "a b.jpeg"};
  const char* fail[] = {".jpg",      "..jpg",  "jpg",        "a.jpg ",        "a.gif", "a.heic",
                        "a.txt",     "a.jpg.", "a.jpgx",     "a.jp",          "a",     "",
                        "a.jpg.txt", "a. jpg", "a.\xC3\xA9", "a.JPEG\xC2\xA0"};
  for (const char* name : pass) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_image_file(name));
  }
  for (const char* name : fail) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_image_file(name));
  }
}

TEST(ImageFiles, ExtensionFromTheLastDot) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {{"a.JPG", ".JPG"}, {"a.b.png", ".png"}, {".jpg", ""},
                        {"...", ""},       {"a.", "."},         {"noext", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_extension(c.name), c.ext);
  }
}

}  // namespace
}  // namespace mirelune
