/*
 * Runs photo thumbnails and the renaming of selected photos through Api::call, with JSON arrays as
 * arguments. Bridge builds an Api on a temporary folder with whatever image preparer a test gives
 * it, and ScriptedAccount stands in for the classification service: it returns a fixed answer and
 * remembers the token and prompt of each request. The tests compare the JSON answers and the
 * refusal texts, and then read the account's lists to see what was asked.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "api_access.hpp"
#include "imaging/image_preparer.hpp"
#include "null_account.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::TempDir;
using testing::write_file;

// Gives the same answer for any photo, so differences between renamed rows come from the Api's own
// naming and not from the account.
class ScriptedAccount : public testing::NullAccount {
 public:
  json classify_photo(std::string_view, const std::string&, const std::string& prompt,
                      const std::string& token, const std::function<bool()>&) override {
    tokens.push_back(token);
    prompts.push_back(prompt);
    // Category and name come as one line of text that the Api has to take apart; "strand met
    // palmen" ends up as strand_met_palmen plus the photo's extension.
    return {{"ok", true},
            {"output", "Categorie: Vakantie | Naam: strand met palmen"},
            {"tokens_used", 40}};
  }
  std::vector<std::string> tokens, prompts;
};

// The account is shared with the Api, so a test can still read the recorded tokens and prompts
// through the Bridge after the calls.
struct Bridge {
  TempDir dir;
  std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
  std::unique_ptr<Api> make(std::shared_ptr<ImagePreparer> imaging) {
    AppPaths paths =
        compute_app_paths(dir / "app", (dir / "appdata").c_str(), "/nonexistent", nullptr);
    return std::make_unique<Api>(
        ApiDeps{paths, account, std::move(imaging), mirelune::testing::system_disk_environment()});
  }
};

// The width of the JPEG whose Base64 text a thumbnail is; -1 when it is none.
int base64_jpeg_width(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  VipsImage* img = vips_image_new_from_buffer(bytes, size, "", nullptr);
  const int width = img ? vips_image_get_width(img) : -1;
  // libvips does not copy a buffer it opens, so the image is released before the bytes it reads
  // from are freed.
  if (img) g_object_unref(img);
  g_free(bytes);
  return width;
}

TEST(ApiImaging, GetThumbnail) {
  // The libvips calls below need the library to be started first; ASSERT ends the test here if
  // that fails.
  ASSERT_TRUE(ImagePreparer::init_codec("mirelune_unit_tests"));
  Bridge b;
  const std::string photo = b.dir / "a.png";
  VipsImage* img = nullptr;
  // Twice as wide as high, so the width is the side that meets the box: a box of 240 gives a width
  // of 240, a box of 120 gives 120.
  ASSERT_EQ(vips_black(&img, 300, 150, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(img, photo.c_str(), nullptr), 0);
  g_object_unref(img);

  auto api = b.make(std::make_shared<ImagePreparer>(mirelune::testing::disk(), true));
  auto thumb = api->call("get_thumbnail", json::array({photo}));
  ASSERT_TRUE(thumb.has_value());
  ASSERT_TRUE(thumb->is_string());
  EXPECT_EQ(thumb->get<std::string>().rfind("/9j/", 0), 0u);  // Base64 of a JPEG's FF D8 FF
  // A photo that is gone answers null, while a path of the wrong type on the next line is an
  // error.
  EXPECT_EQ(api->call("get_thumbnail", json::array({b.dir / "weg.jpg"})), json(nullptr));
  EXPECT_FALSE(api->call("get_thumbnail", json::array({5})).has_value());
  // A larger box for the grid; null, like no box, is the list's 120.
  const auto width_of = [&](const json& args) {
    // An error becomes -1 as well, so a failed call shows up as a wrong width instead of reading a
    // value that is not there.
    auto r = api->call("get_thumbnail", args);
    EXPECT_TRUE(r.has_value() && r->is_string()) << args.dump();
    return r && r->is_string() ? base64_jpeg_width(r->get<std::string>()) : -1;
  };
  EXPECT_EQ(width_of(json::array({photo, 240})), 240);
  EXPECT_EQ(width_of(json::array({photo, nullptr})), 120);
  // Leaving the box out and sending 120 must give the same encoded text, not just the same width.
  EXPECT_EQ(api->call("get_thumbnail", json::array({photo, 120})), thumb);
  // An unexpected success is turned into text too, so a failing comparison prints what was
  // answered.
  const auto refusal = [&](const json& args) {
    auto r = api->call("get_thumbnail", args);
    return r ? std::string("answered ") + r->dump() : r.error();
  };
  const std::string out_of_range =
      "get_thumbnail: Argument 2 moet een geheel getal van 120 tot en met 480 zijn";
  // 119 and 481 lie just outside the inclusive range of 120 to 480.
  for (const json& box : {json(119), json(481), json(-240), json(0)})
    EXPECT_EQ(refusal(json::array({photo, box})), out_of_range) << box;
  EXPECT_EQ(refusal(json::array({photo, "240"})),
            "get_thumbnail: Argument 2 moet een geheel getal zijn, niet tekst");
  EXPECT_FALSE(api->call("get_thumbnail", json::array({photo, 240.5})).has_value());

  // Imaging unavailable, whether as a flag or as no preparer at all.
  for (auto imaging : {std::make_shared<ImagePreparer>(mirelune::testing::disk(), false),
                       std::shared_ptr<ImagePreparer>()}) {
    auto off = b.make(imaging);
    EXPECT_EQ(off->call("get_thumbnail", json::array({photo})), json(nullptr));
    EXPECT_EQ(off->call("get_thumbnail", json::array({photo, 480})), json(nullptr));
    // The box is checked before availability: 480 answers null without imaging, but 481 is still
    // refused.
    EXPECT_FALSE(off->call("get_thumbnail", json::array({photo, 481})).has_value());
  }
}

TEST(ApiImaging, RenameSelectionAsksPerItemWithTheCurrentTokenAndCategories) {
  Bridge b;
  // The contents are not an image and no preparer is given; the rename asks the account all the
  // same.
  write_file(b.dir / "in/a.jpg", "geen echte foto");
  auto api = b.make(nullptr);
  const std::size_t log_before = testing::call_ok(*api, "get_log").size();
  ApiTestAccess::sign_in(*api).set_session({{"access_token", "abc"}, {"refresh_token", "r"}});
  json item = {{"filename", "a.jpg"},           {"src_path", b.dir / "in/a.jpg"},
               {"parent_folder", b.dir.path()}, {"category", "Overig"},
               {"new_name", "a.jpg"},           {"tokens_used", 5}};
  // The answers become final names the way the analysis makes them: past the names the
  // page's other rows hold, a file already in the destination, the name an item whose
  // re-ask failed keeps, and each other.
  write_file(b.dir / "Vakantie/strand_met_palmen.jpg", "al daar");
  // This source file is never written, so the re-ask fails and the row keeps the name it came
  // with.
  json failing = item;
  failing["src_path"] = b.dir / "in/weg.jpg";
  failing["new_name"] = "strand_met_palmen_3.jpg";
  auto r =
      api->call("rename_selection", json::array({json::array({item, failing, item}),
                                                 json::array({"strand_met_palmen_1.jpg", 7})}));
  ASSERT_TRUE(r.has_value()) << r.error();
  json expected = item;
  expected["category"] = "Vakantie";
  // The bare name is taken on disk and _1 by the page, so the first item gets _2. The last one
  // finds _2 just given out and _3 kept by the failed row, and gets _4.
  expected["new_name"] = "strand_met_palmen_2.jpg";
  json second = expected;
  second["new_name"] = "strand_met_palmen_4.jpg";
  // The failed row stays in place among the updated ones, and its index counts from zero in the
  // list sent. tokens_used stays 5, although the account reports 40.
  EXPECT_EQ(*r, json({{"updated", json::array({expected, failing, second})},
                      {"failed", json::array({{{"index", 1}, {"error", "niet gevonden"}}})}}));
  // Two requests for three items: the missing photo never reached the account.
  EXPECT_EQ(b.account->tokens, (std::vector<std::string>{"abc", "abc"}));
  EXPECT_NE(b.account->prompts.at(0).find("[Familie, Vakantie, Natuur, Feest, Overig]"),
            std::string::npos);

  // Signed out, and a category list without "Vakantie": the first category stays.
  ApiTestAccess::sign_in(*api).set_session(nullptr);
  // The account keeps answering "Vakantie", which is now no longer a listed category.
  ASSERT_TRUE(api->call("remove_category", json::array({"Vakantie"})).has_value());
  r = api->call("rename_selection", json::array({json::array({item})}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["updated"][0]["category"], "Familie");
  EXPECT_EQ((*r)["updated"][0]["new_name"], "strand_met_palmen.jpg");  // no names sent along
  EXPECT_EQ(b.account->tokens.back(), "");

  // Nothing logged, no event pushed by the renames themselves.
  EXPECT_EQ(testing::call_ok(*api, "get_log").size(), log_before);
  // Both arguments must be lists, and an empty selection does not excuse a wrong second one.
  EXPECT_FALSE(api->call("rename_selection", json::array({"geen lijst"})).has_value());
  EXPECT_FALSE(
      api->call("rename_selection", json::array({json::array(), "geen lijst"})).has_value());
}

}  // namespace
}  // namespace mirelune
