// A phone photo (HEIC) through the analysis run, the real image preparation and the local
// backend's function with its offline recogniser, which reads JPEG and not HEIF: a proposal that
// tells the photo's colour shows that the upload was a JPEG made of the photo's own pixels.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>

#include "api_access.hpp"
#include "auth/account_client.hpp"
#include "auth/config.hpp"
#include "imaging/image_preparer.hpp"
#include "local_backend_process.hpp"
#include "platform/credential_store.hpp"
#include "shell/api.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A green photo as a phone would store it, by libheif's own encoder.
void write_green_heic(const fs::path& heic) {
  const std::string jpeg = heic.string() + ".source.jpg";
  VipsImage *black = nullptr, *green = nullptr, *out = nullptr;
  const double zero[3] = {0, 0, 0}, colour[3] = {40, 150, 60};
  ASSERT_EQ(vips_black(&black, 1600, 1200, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_linear(black, &green, const_cast<double*>(zero), const_cast<double*>(colour), 3,
                        nullptr),
            0);
  ASSERT_EQ(vips_cast(green, &out, VIPS_FORMAT_UCHAR, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(out, jpeg.c_str(), nullptr), 0);
  for (VipsImage* i : {black, green, out}) g_object_unref(i);
  ASSERT_EQ(
      std::system(("heif-enc -q 60 -o " + heic.string() + " " + jpeg + " >/dev/null 2>&1").c_str()),
      0)
      << "heif-enc (libheif-examples) is needed";
  fs::remove(jpeg);
}

json run_analysis(Api& api) {
  EXPECT_EQ(testing::call_ok(api, "start_analyze"), json::parse(R"({"started":true})"));
  return testing::events_until(
      api,
      [](const json& e) { return e["event"] == "reviewReady" || e["event"] == "analyzeError"; },
      60s);
}

bool logged(const json& all, const std::string& message) {
  for (const auto& e : all)
    if (e["event"] == "log" && e["data"]["message"] == message) return true;
  return false;
}

TEST(HeicAnalysisLocalBackend, LeftOutUntilTheOptionLetsItInThenSentAsJpeg) {
  ASSERT_TRUE(ImagePreparer::init_codec("mirelune_integration_tests"));
  testing::TempDir dir;
  test_support::LocalBackendProcess backend({MIRELUNE_SOURCE_DIR, dir / "backend"});
  if (const auto error = backend.start()) FAIL() << "the local backend did not start: " << *error;
  auto config = validate_backend_config({backend.url(), backend.anon_key(), ""});
  ASSERT_TRUE(config.has_value()) << config.error();
  auto client = std::make_shared<AccountClient>(*config, std::make_shared<MemoryCredentialStore>());
  const json signed_up = client->sign_up("telefoon@example.org", "geheim-wachtwoord-2", "Tess");
  ASSERT_TRUE(signed_up.value("ok", false) && signed_up.contains("session")) << signed_up.dump();

  const fs::path root(dir.path());
  fs::create_directories(root / "exe");
  fs::create_directories(root / "Inbox");
  write_green_heic(root / "Inbox" / "IMG_0001.HEIC");
  const AppPaths paths = compute_app_paths((root / "exe").string(), (root / "appdata").c_str(),
                                           root.c_str(), root.c_str());
  Api api(ApiDeps{paths, client, std::make_shared<ImagePreparer>(mirelune::testing::disk(), true),
                  mirelune::testing::system_disk_environment()});
  ApiTestAccess::sign_in(api).set_session(signed_up["session"]);
  ApiTestAccess::library(api).add_inbox_folder((root / "Inbox").string());
  ApiTestAccess::library(api).toggle_inbox_folder((root / "Inbox").string(), true);

  // Off, as on a first run: not a photo, and the run says why.
  const json off = run_analysis(api);
  EXPECT_EQ(off.back(),
            json::parse(R"({"event":"analyzeError","data":{"message":"Geen foto's gevonden"}})"));
  EXPECT_TRUE(logged(
      off, (root / "Inbox").string() + ": 1 bestand overgeslagen: .heic staat uit bij de opties"))
      << off.dump().substr(0, 2000);

  testing::call_ok(api, "save_setting", json::array({"heic_photos", true}));
  const json on = run_analysis(api);
  ASSERT_EQ(on.back()["event"], "reviewReady") << on.dump().substr(0, 2000);
  const json& results = on.back()["data"]["results"];
  ASSERT_EQ(results.size(), 1u) << on.dump().substr(0, 2000);
  EXPECT_EQ(results[0]["filename"], "IMG_0001.HEIC");
  EXPECT_FALSE(results[0]["category"].get<std::string>().empty());
  // The recogniser saw green, and the file keeps its own extension.
  const std::string name = results[0]["new_name"];
  EXPECT_NE(name.find("groen"), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with(".heic")) << name;
}

}  // namespace
}  // namespace mirelune
