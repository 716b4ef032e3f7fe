/*
 * Table tests for the rules that tell from a name whether a file is a photo, what its extension is
 * and how left-out files are reported. No files are made: the names exist only as strings, so the
 * name and the options alone decide the answers.
 */
#include "common/image_files.hpp"

#include <gtest/gtest.h>

namespace mirelune {
namespace {

// A known extension in any letter case passes, provided something other than dots stands before
// it: "a..jpg" and ".hidden.jpg" pass, ".jpg" and "..jpg" do not. A trailing space, dot or
// no-break space makes it another extension.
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

// The extension keeps its dot and its letter case. Leading dots start none, so "..." gives
// nothing, while "a." gives the bare dot.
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

TEST(ImageFiles, OptionsLetHeicAndTiffIn) {
  struct Case {
    const char* name;
    // Expected answers without options, with HEIC alone and with TIFF alone; each option lets in
    // its own kind and leaves the other out.
    bool plain, heic, tiff;
  };
  const Case cases[] = {
      {"IMG_1.HEIC", false, true, false}, {"a.heif", false, true, false},
      {"scan.tif", false, false, true},   {"scan.TIFF", false, false, true},
      {"a.jpg", true, true, true},        {"a.gif", false, false, false},
      {".heic", false, false, false},     {"a.heic.txt", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_image_file(c.name), c.plain);
    EXPECT_EQ(is_image_file(c.name, {.heic = true}), c.heic);
    EXPECT_EQ(is_image_file(c.name, {.tiff = true}), c.tiff);
  }
}

TEST(ImageFiles, LeftOutFilesAreNamedWithTheirReason) {
  struct Case {
    const char* name;
    PhotoFormats formats;
    // The extension to report, in lower case; empty when the file is read after all or is no
    // photo.
    const char* ext;
  };
  // Photos not read are named; other files (notes, the desktop's own files) are not.
  const Case cases[] = {
      {"IMG_1.HEIC", {}, ".heic"},
      {"IMG_1.HEIC", {.heic = true}, ""},
      {"scan.TIF", {}, ".tif"},
      {"anim.gif", {}, ".gif"},
      {"RAW_0001.CR2", {}, ".cr2"},
      {"a.jpg", {}, ""},
      {"notes.txt", {}, ""},
      {"Thumbs.db", {}, ""},
      {".heic", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left_out_extension(c.name, c.formats), c.ext);
  }
  EXPECT_EQ(left_out_text({}), "");
  EXPECT_EQ(left_out_text({{".tif", 3}}), "3 bestanden overgeslagen: .tif staat uit bij de opties");
  EXPECT_EQ(left_out_text({{".gif", 1}}), "1 bestand overgeslagen: .gif wordt niet ondersteund");
  // The total is 2 + 1 + 4 = 7. The parts come out as 4, 2, 1 and not in the order given, and each
  // carries its own count, which a single extension does without.
  EXPECT_EQ(left_out_text({{".heic", 2}, {".gif", 1}, {".tif", 4}}),
            "7 bestanden overgeslagen: .tif (4) staat uit bij de opties; .heic (2) staat uit bij "
            "de opties; .gif (1) wordt niet ondersteund");
}

}  // namespace
}  // namespace mirelune
