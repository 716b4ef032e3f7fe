#include "analysis/upload_prefetch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirelune {
namespace {

// One preparer, a window of one photo: a heavy photo within its wider reach is started before
// the photos in order, one beyond it waits for its turn; every photo is prepared once and each
// request gets its own.
TEST(UploadPrefetch, HeavyPhotosStartEarlyWithinTheirReach) {
  struct Case {
    std::size_t heavy_ahead;
    bool first_is_heavy;
  };
  for (const Case& c : {Case{10, true}, Case{4, false}}) {
    SCOPED_TRACE(c.heavy_ahead);
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) paths.push_back("foto" + std::to_string(i));
    std::mutex mutex;
    std::condition_variable prepared_cv;
    std::vector<std::string> by_preparer;  // in the order the preparer took them
    std::size_t prepared = 0;
    const auto main_thread = std::this_thread::get_id();
    UploadPrefetch prefetch(
        paths,
        [&](const std::string& path) -> std::expected<UploadImage, std::string> {
          std::lock_guard lock(mutex);
          ++prepared;
          if (std::this_thread::get_id() != main_thread) by_preparer.push_back(path);
          prepared_cv.notify_all();
          return UploadImage{path, "image/jpeg"};
        },
        1, 1, nullptr, [](const std::string& path) { return path == "foto8"; }, c.heavy_ahead);
    {
      // The preparer's first choice, before any request moves the window.
      std::unique_lock lock(mutex);
      prepared_cv.wait(lock, [&] { return !by_preparer.empty(); });
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto image = prefetch.take(i);
      ASSERT_TRUE(image.has_value());
      EXPECT_EQ(image->bytes, paths[i]);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(prepared, paths.size());
    ASSERT_FALSE(by_preparer.empty());
    EXPECT_EQ(by_preparer.front() == "foto8", c.first_is_heavy);
  }
}

}  // namespace
}  // namespace mirelune
