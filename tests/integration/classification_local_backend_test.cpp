// A photo through upload preparation, the classification call and the answer reading, against
// the local backend's function (its offline provider: no model is configured here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "analysis/classifier.hpp"
#include "analysis/image_preparer.hpp"
#include "auth/account_client.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace mirelune {
namespace {

using testing::TempDir;

// scripts/local-backend on a free port; stopped with SIGTERM at the end.
class LocalBackend {
 public:
  explicit LocalBackend(const std::string& data_dir) {
    const std::string script = std::string(MIRELUNE_SOURCE_DIR) + "/scripts/local-backend";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {script, "--port", "0", "--data", data_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, script.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    read_announcement(out[0]);
    ::close(out[0]);
  }
  ~LocalBackend() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  const std::string& url() const { return m_url; }
  const std::string& key() const { return m_key; }

 private:
  void read_announcement(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((m_url.empty() || m_key.empty()) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, std::size_t(n));
      for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
        const std::string line = text.substr(0, nl);
        if (line.starts_with("MIRELUNE_SUPABASE_URL=")) m_url = line.substr(22);
        if (line.starts_with("MIRELUNE_SUPABASE_ANON_KEY=")) m_key = line.substr(27);
      }
    }
  }

  pid_t m_pid = -1;
  std::string m_url, m_key;
};

TEST(ClassificationLocalBackend, PhotoComesBackAsCategoryAndCreativeName) {
  ASSERT_TRUE(ImagePreparer::init_codec("mirelune_integration_tests"));
  TempDir dir;
  LocalBackend backend(dir / "backend");
  ASSERT_FALSE(backend.url().empty()) << "the local backend did not start";

  auto config = validate_backend_config({backend.url(), backend.key(), ""});
  ASSERT_TRUE(config.has_value()) << config.error();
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
  const double zero[3] = {0, 0, 0}, colour[3] = {40, 150, 60};
  ASSERT_EQ(vips_black(&black, 3000, 2000, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_linear(black, &green, const_cast<double*>(zero), const_cast<double*>(colour), 3,
                        nullptr),
            0);
  VipsImage* out = nullptr;
  ASSERT_EQ(vips_cast(green, &out, VIPS_FORMAT_UCHAR, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(out, photo.c_str(), nullptr), 0);
  for (VipsImage* i : {black, green, out}) g_object_unref(i);

  ImagePreparer imaging(true);
  Classifier classifier(&imaging, &client, [&] { return token; });
  const std::vector<std::string> categories = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};
  auto result = classifier.classify(photo, categories);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(std::find(categories.begin(), categories.end(), result->category), categories.end());
  EXPECT_FALSE(result->creative_name.empty());
  EXPECT_TRUE(result->tokens_used.is_number());

  // Signed out: the function refuses the caller, and the message says why.
  token = "";
  auto refused = classifier.classify(photo, categories);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Classificatie mislukt: ")) << refused.error();
}

}  // namespace
}  // namespace mirelune
