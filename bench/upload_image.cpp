// Prepares the upload image (or the thumbnail) of every file given, in one process, and prints
// the per-photo median time and the output sizes. bench/compare-upload runs it beside Pillow
// and libjpeg-turbo's own tools on the same files.
//
//   bench_upload_image [--thumbnail] [--keep-blocks] [--threads N] [--rounds R] [--out DIR] FILE...
// --keep-blocks keeps the decoders' memory from one photo to the next, as an analysis run does.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/decode_budget.hpp"
#include "imaging/image_preparer.hpp"
#include "platform/file_system.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  fmt::print(stderr,
             "usage: bench_upload_image [--thumbnail] [--keep-blocks] [--threads N] [--rounds R] "
             "[--out DIR] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool thumbnail = false;
  bool keep_blocks = false;  // as an analysis run does: decoder memory kept between photos
  int threads = 1;
  int rounds = 1;
  std::string out_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--thumbnail") {
      thumbnail = true;
    } else if (a == "--keep-blocks") {
      keep_blocks = true;
    } else if ((a == "--threads" || a == "--rounds" || a == "--out") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--threads") threads = std::max(1, std::atoi(v.c_str()));
      if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
      if (a == "--out") out_dir = v;
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage();
  if (!mirelune::ImagePreparer::init_codec(argv[0])) {
    fmt::print(stderr, "bench_upload_image: the image codec cannot be used\n");
    return 1;
  }
  const mirelune::ImagePreparer imaging(*mirelune::system_file_system(), true);
  if (!out_dir.empty()) std::filesystem::create_directories(out_dir);

  // Every (round, file) pair is one job; workers take jobs in order.
  const std::size_t jobs = files.size() * std::size_t(rounds);
  std::vector<double> ms(jobs, 0.0);
  std::vector<std::size_t> bytes(files.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::mutex out_mutex;

  std::optional<mirelune::DecodeBudget::KeepBlocks> keep;
  if (keep_blocks) keep.emplace(mirelune::DecodeBudget::shared());
  const auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t j; (j = next.fetch_add(1)) < jobs;) {
          const std::size_t f = j % files.size();
          const auto t0 = Clock::now();
          std::string result;
          if (thumbnail) {
            auto th = imaging.thumbnail(files[f]);
            if (th) result = std::move(*th);
          } else {
            auto up = imaging.compress_image(files[f]);
            if (up && up->media_type == "image/jpeg") result = std::move(up->bytes);
          }
          ms[j] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (result.empty()) {
            ++failures;
            continue;
          }
          bytes[f] = result.size();
          if (!out_dir.empty() && j < files.size()) {
            std::lock_guard lock(out_mutex);
            auto name = std::filesystem::path(files[f]).stem().string() +
                        (thumbnail ? ".thumb.b64" : ".jpg");
            std::ofstream(std::filesystem::path(out_dir) / name, std::ios::binary) << result;
          }
        }
      });
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2
                            ? sorted[sorted.size() / 2]
                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  double mean_bytes = 0;
  for (auto b : bytes) mean_bytes += double(b);
  mean_bytes /= double(files.size());
  // One line, key=value, for the comparison script.
  fmt::print(
      "files={} rounds={} threads={} median_ms={:.2f} min_ms={:.2f} max_ms={:.2f} "
      "wall_s={:.3f} per_photo_wall_ms={:.2f} mean_bytes={:.0f} failures={}\n",
      files.size(), rounds, threads, median, sorted.front(), sorted.back(), wall,
      wall * 1000.0 / double(jobs), mean_bytes, failures.load());
  return failures.load() ? 1 : 0;
}
