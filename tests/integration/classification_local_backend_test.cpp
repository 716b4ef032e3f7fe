// A photo through upload preparation, the classification call and the answer reading, against
// the local backend's function (its offline provider: no model is configured here).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/classifier.hpp"
#include "auth/account_client.hpp"
#include "imaging/image_preparer.hpp"
#include "local_backend_process.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

using testing::TempDir;

TEST(ClassificationLocalBackend, PhotoComesBackAsCategoryAndCreativeName) {
  // The codec library has to be started first, because this test also draws its own photo with it.
  ASSERT_TRUE(ImagePreparer::init_codec("mirelune_integration_tests"));
  TempDir dir;
  // Declared after dir, so the backend is destroyed before the folder that holds its data.
  test_support::LocalBackendProcess backend({MIRELUNE_SOURCE_DIR, dir / "backend"});
  if (const auto error = backend.start()) FAIL() << "the local backend did not start: " << *error;

  auto config = validate_backend_config({backend.url(), backend.anon_key(), ""});
  ASSERT_TRUE(config.has_value()) << config.error();
  // No credential store is given, so the session lives in this test alone.
  AccountClient client(*config, nullptr);
  json signed_up = client.sign_up("foto@example.org", "geheim-wachtwoord-1", "Fien");
  ASSERT_EQ(signed_up.value("ok", false), true) << signed_up.dump();
  json signed_in = client.sign_in("foto@example.org", "geheim-wachtwoord-1");
  ASSERT_EQ(signed_in.value("ok", false), true) << signed_in.dump();
  std::string token = signed_in["session"].value("access_token", "");
  ASSERT_FALSE(token.empty());

  // A large green photo: it goes out as a 1024 px JPEG.
  const std::string photo = dir / "bos.jpg";
  VipsImage *black = nullptr, *green = nullptr;
  // vips_linear computes pixel times zero plus colour, which makes each pixel 40, 150, 60 whatever
  // the input holds.
  const double zero[3] = {0, 0, 0}, colour[3] = {40, 150, 60};
  ASSERT_EQ(vips_black(&black, 3000, 2000, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_linear(black, &green, const_cast<double*>(zero), const_cast<double*>(colour), 3,
                        nullptr),
            0);
  VipsImage* out = nullptr;
  // vips_linear gives floating-point pixels, and the cast brings them back to the 8 bits per
  // channel of a common JPEG.
  ASSERT_EQ(vips_cast(green, &out, VIPS_FORMAT_UCHAR, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(out, photo.c_str(), nullptr), 0);
  for (VipsImage* i : {black, green, out}) g_object_unref(i);

  ImagePreparer imaging(mirelune::testing::disk(), true);
  // The lambda captures token by reference and is asked again at the next classify call, so
  // emptying the variable later signs this same classifier out.
  Classifier classifier(imaging, &client, [&] { return token; });
  const std::vector<std::string> categories = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};
  auto result = classifier.classify(photo, categories);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The backend may pick whichever category it likes, but only from the list it was given.
  EXPECT_NE(std::find(categories.begin(), categories.end(), result->category), categories.end());
  EXPECT_FALSE(result->creative_name.empty());
  EXPECT_TRUE(result->tokens_used.is_number());

  // Signed out: the function refuses the caller, and the message says why.
  token = "";
  // The same photo and categories as before, so only the missing token can explain the refusal.
  auto refused = classifier.classify(photo, categories);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Classificatie mislukt: ")) << refused.error();
}

}  // namespace
}  // namespace mirelune
