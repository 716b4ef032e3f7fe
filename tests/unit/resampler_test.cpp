/*
 * Checks the row-by-row image reducer in two ways: exactly, on flat colour where the right answer
 * is known, and approximately, against libvips on a detailed pattern. Both tests build their input
 * with pattern() and send it through run(), which pushes the rows from top to bottom and then
 * takes the result. The libvips comparison needs the codec set up before its first vips call.
 */
#include "imaging/resampler.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "imaging/image_preparer.hpp"

namespace mirelune {
namespace {

// The reducer gets its sizes up front and one row at a time, so all in.height rows must be pushed,
// in order, before take().
Pixels run(const Pixels& in, int w, int h, ResampleKernel kernel) {
  RowResampler r(in.width, in.height, w, h, in.bands, kernel);
  for (int y = 0; y < in.height; ++y) r.push_row(in.row(y));
  return r.take();
}

// Calls value in a fixed order, by row, then column, then band, so a callable that draws random
// numbers gives the same image for the same seed.
Pixels pattern(int w, int h, int bands, auto value) {
  Pixels p{w, h, bands, std::vector<std::uint8_t>(std::size_t(w) * h * bands)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) p.row(y)[x * bands + b] = std::uint8_t(value(x, y, b));
  return p;
}

TEST(RowResampler, FlatAreasStayExactAtEverySizeAndEdge) {
  // Besides ordinary reductions: one pixel off the width with the height unchanged, a strong and
  // uneven reduction, and a whole image brought down to a single pixel.
  struct Case {
    int in_w, in_h, out_w, out_h, bands;
  } cases[] = {{1280, 800, 1024, 640, 3}, {1500, 1125, 1024, 768, 1}, {320, 200, 120, 75, 3},
               {1025, 129, 1024, 129, 3}, {37, 5, 3, 1, 1},           {9, 9, 1, 1, 3}};
  for (const auto& c : cases) {
    for (auto kernel : {ResampleKernel::kLanczos3, ResampleKernel::kCubic}) {
      SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x"
                                      << c.out_h << " bands " << c.bands);
      const Pixels out = run(pattern(c.in_w, c.in_h, c.bands,
                                     [](int, int, int b) {
                                       // 0 and 255 are the ends of a byte, where a wrapped result
                                       // would show as a large jump; 200 leaves room on both
                                       // sides, so a small error in the sum of the weights is not
                                       // hidden by clamping.
                                       return b == 0 ? 200 : b == 1 ? 0 : 255;
                                     }),
                             c.out_w, c.out_h, kernel);
      ASSERT_EQ(out.width, c.out_w);
      ASSERT_EQ(out.height, c.out_h);
      ASSERT_EQ(out.bands, c.bands);
      for (std::size_t i = 0; i < out.data.size(); ++i)
        ASSERT_EQ(out.data[i], i % c.bands == 0 ? 200 : i % c.bands == 1 ? 0 : 255) << i;
    }
  }
}

// Fine detail tells the filter class apart: Lanczos-3 keeps more of it than a bilinear or box
// reduction and rings a little at edges. Ours must agree with libvips' own Lanczos-3.
TEST(RowResampler, MatchesLibvipsLanczos3OnDetail) {
  ASSERT_TRUE(ImagePreparer::init_codec("mirelune_unit_tests"));
  const int w = 640, h = 400, ow = 512, oh = 320;
  // A fixed seed makes the noise repeatable. The values stay within 128 ± 90 ± 10, so 28 to 228,
  // and fit a byte without wrapping.
  std::srand(7);
  const Pixels in = pattern(w, h, 3, [](int x, int y, int b) {
    const double wave = std::sin(x * 0.9 + b) * std::cos(y * 0.7);  // near the new Nyquist
    return int(128 + 90 * wave + (std::rand() % 21 - 10));
  });
  const Pixels ours = run(in, ow, oh, ResampleKernel::kLanczos3);

  // libvips does not copy this buffer, so the input pixels must outlive src.
  VipsImage* src =
      vips_image_new_from_memory(in.data.data(), in.data.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(src, nullptr);
  auto reduce = [&](VipsKernel kernel) {
    VipsImage* out = nullptr;
    EXPECT_EQ(
        vips_resize(src, &out, double(ow) / w, "vscale", double(oh) / h, "kernel", kernel, nullptr),
        0);
    size_t size = 0;
    // The caller owns this memory: it is copied into the vector and then given back with g_free.
    auto* mem = static_cast<std::uint8_t*>(vips_image_write_to_memory(out, &size));
    std::vector<std::uint8_t> bytes(mem, mem + size);
    g_free(mem);
    g_object_unref(out);
    return bytes;
  };
  auto mean_diff = [&](const std::vector<std::uint8_t>& other) {
    EXPECT_EQ(other.size(), ours.data.size());
    double sum = 0;
    for (std::size_t i = 0; i < other.size(); ++i) sum += std::abs(int(other[i]) - ours.data[i]);
    return sum / double(other.size());
  };
  const double vs_lanczos = mean_diff(reduce(VIPS_KERNEL_LANCZOS3));
  const double vs_linear = mean_diff(reduce(VIPS_KERNEL_LINEAR));
  g_object_unref(src);
  // The limits are in grey levels per byte. If ours lies 1 level from Lanczos-3 on average, it
  // must lie more than 3 from linear.
  EXPECT_LT(vs_lanczos, 1.5);
  EXPECT_GT(vs_linear, 3 * vs_lanczos) << vs_linear << " against " << vs_lanczos;
}

}  // namespace
}  // namespace mirelune
