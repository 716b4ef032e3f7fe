#include "imaging/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace mirelune {

namespace {

// Loads and stores at any float boundary: rows start where the border leaves them.
typedef float v4sf __attribute__((vector_size(16), may_alias, aligned(4)));
typedef int v4si __attribute__((vector_size(16)));

// The vertical pass sums whole blocks of this many floats.
constexpr std::size_t kBlock = 32;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Catmull-Rom, the usual bicubic.
double cubic(double x) {
  x = std::abs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

RowResampler::Taps make_taps(int in_size, int out_size, ResampleKernel kernel) {
  RowResampler::Taps taps;
  const double scale = double(in_size) / double(out_size);
  const double stretch = std::max(1.0, scale);
  const double radius = (kernel == ResampleKernel::kLanczos3 ? 3.0 : 2.0) * stretch;
  // Every input sample strictly inside the support, for any centre.
  taps.count = int(std::floor(2.0 * radius)) + 1;
  taps.first.resize(std::size_t(out_size));
  taps.weights.resize(std::size_t(out_size) * std::size_t(taps.count));
  std::vector<double> w(std::size_t(taps.count));
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int first = int(std::floor(centre - radius)) + 1;
    double sum = 0;
    for (int k = 0; k < taps.count; ++k) {
      const double x = (first + k - centre) / stretch;
      w[std::size_t(k)] = kernel == ResampleKernel::kLanczos3 ? lanczos3(x) : cubic(x);
      sum += w[std::size_t(k)];
    }
    taps.first[std::size_t(o)] = first;
    for (int k = 0; k < taps.count; ++k)
      taps.weights[std::size_t(o) * std::size_t(taps.count) + std::size_t(k)] =
          float(w[std::size_t(k)] / sum);
  }
  return taps;
}

// The passes are most of the work of an upload image. Each is written once, inlined into a
// baseline build and one for CPUs with AVX2 and FMA, and the right one is chosen at run time.
#define MIRELUNE_INLINE [[gnu::always_inline]] inline

template <std::size_t lanes>
MIRELUNE_INLINE void vertical_sum_body(const float* const* rows, const float* w, int count,
                                       float* out, std::size_t n) {
  // Declared here: a vector type passed as a template argument would lose its alignment(4).
  typedef float Vec __attribute__((vector_size(lanes * sizeof(float)), may_alias, aligned(4)));
  for (std::size_t i = 0; i < n; i += 4 * lanes) {
    Vec a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = 0; k < count; ++k) {
      const Vec* src = reinterpret_cast<const Vec*>(rows[k] + i);
      const float wk = w[k];
      a0 += src[0] * wk;
      a1 += src[1] * wk;
      a2 += src[2] * wk;
      a3 += src[3] * wk;
    }
    Vec* dest = reinterpret_cast<Vec*>(out + i);
    dest[0] = a0;
    dest[1] = a1;
    dest[2] = a2;
    dest[3] = a3;
  }
}

MIRELUNE_INLINE v4si to_bytes(v4sf v) {
  const v4sf half = {0.5f, 0.5f, 0.5f, 0.5f}, zero = {}, top = {255.0f, 255.0f, 255.0f, 255.0f};
  v += half;
  v = v < zero ? zero : v;
  v = v > top ? top : v;
  return __builtin_convertvector(v, v4si);
}

// One RGB row: pixel x of the (bordered) line starts at float 3 * x; a load of four floats takes
// one of the next pixel along, whose lane is ignored.
MIRELUNE_INLINE void horizontal_rgb_body(const float* line, const RowResampler::Taps& taps,
                                         const float* broadcast, std::uint8_t* out) {
  const std::size_t count = std::size_t(taps.count);
  const std::size_t n = taps.first.size();
  const v4sf* w = reinterpret_cast<const v4sf*>(broadcast);
  auto load = [line](std::size_t at) { return *reinterpret_cast<const v4sf*>(line + at); };
  auto put = [out](std::size_t o, v4sf acc) {
    const v4si b = to_bytes(acc);
    out[3 * o] = std::uint8_t(b[0]);
    out[3 * o + 1] = std::uint8_t(b[1]);
    out[3 * o + 2] = std::uint8_t(b[2]);
  };
  std::size_t o = 0;
  // Four output pixels at once: four independent sums keep the adder busy.
  for (; o + 4 <= n; o += 4, w += 4 * count) {
    const std::size_t s0 = 3 * std::size_t(taps.first[o]), s1 = 3 * std::size_t(taps.first[o + 1]),
                      s2 = 3 * std::size_t(taps.first[o + 2]),
                      s3 = 3 * std::size_t(taps.first[o + 3]);
    const v4sf *w1 = w + count, *w2 = w1 + count, *w3 = w2 + count;
    v4sf a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t k = 0; k < count; ++k) {
      a0 += load(s0 + 3 * k) * w[k];
      a1 += load(s1 + 3 * k) * w1[k];
      a2 += load(s2 + 3 * k) * w2[k];
      a3 += load(s3 + 3 * k) * w3[k];
    }
    put(o, a0);
    put(o + 1, a1);
    put(o + 2, a2);
    put(o + 3, a3);
  }
  for (; o < n; ++o, w += count) {
    const std::size_t s = 3 * std::size_t(taps.first[o]);
    v4sf acc = {};
    for (std::size_t k = 0; k < count; ++k) acc += load(s + 3 * k) * w[k];
    put(o, acc);
  }
}

MIRELUNE_INLINE void horizontal_grey_body(const float* line, const RowResampler::Taps& taps,
                                          std::uint8_t* out) {
  const std::size_t count = std::size_t(taps.count);
  const float* w = taps.weights.data();
  for (std::size_t o = 0; o < taps.first.size(); ++o, w += count) {
    const float* src = line + taps.first[o];
    float acc = 0;
    for (std::size_t k = 0; k < count; ++k) acc += src[k] * w[k];
    out[o] = std::uint8_t(std::clamp(acc + 0.5f, 0.0f, 255.0f));
  }
}

MIRELUNE_INLINE void widen_body(const std::uint8_t* row, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = float(row[i]);
}

struct Passes {
  void (*widen)(const std::uint8_t*, std::size_t, float*);
  void (*vertical_sum)(const float* const*, const float*, int, float*, std::size_t);
  void (*horizontal_rgb)(const float*, const RowResampler::Taps&, const float*, std::uint8_t*);
  void (*horizontal_grey)(const float*, const RowResampler::Taps&, std::uint8_t*);
};

// ATTR is a function attribute and VEC a type: neither may stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MIRELUNE_PASSES(ATTR, VEC)                                                       \
  Passes {                                                                               \
    [](const std::uint8_t* r, std::size_t n, float* o) ATTR { widen_body(r, n, o); },    \
        [](const float* const* r, const float* w, int c, float* o, std::size_t n)        \
            ATTR { vertical_sum_body<VEC>(r, w, c, o, n); },                             \
        [](const float* l, const RowResampler::Taps& t, const float* b, std::uint8_t* o) \
            ATTR { horizontal_rgb_body(l, t, b, o); },                                   \
        [](const float* l, const RowResampler::Taps& t, std::uint8_t* o)                 \
            ATTR { horizontal_grey_body(l, t, o); },                                     \
  }
// NOLINTEND(bugprone-macro-parentheses)

const Passes& passes() {
  static const Passes chosen = [] {
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
      return MIRELUNE_PASSES(__attribute__((target("avx2,fma"))), 8);
    return MIRELUNE_PASSES(, 4);
  }();
  return chosen;
}

}  // namespace

RowResampler::RowResampler(int in_width, int in_height, int out_width, int out_height, int bands,
                           ResampleKernel kernel)
    : m_in_w(in_width), m_in_h(in_height), m_bands(bands) {
  out_width = std::clamp(out_width, 1, in_width);
  out_height = std::clamp(out_height, 1, in_height);
  m_h = make_taps(in_width, out_width, kernel);
  m_v = make_taps(in_height, out_height, kernel);
  m_out.width = out_width;
  m_out.height = out_height;
  m_out.bands = bands;
  m_out.data.resize(std::size_t(out_width) * std::size_t(out_height) * std::size_t(bands));
  // The reduced row repeats its border pixels as far as the outermost taps reach; taps are
  // then counted from the line's start.
  m_pad = std::max(0, -m_h.first.front());
  m_right = std::max(0, m_h.first.back() + m_h.count - in_width);
  for (int& first : m_h.first) first += m_pad;
  m_row_floats = (std::size_t(in_width) * std::size_t(bands) + kBlock - 1) / kBlock * kBlock;
  m_ring.assign(std::size_t(m_v.count) * m_row_floats, 0.0f);
  // Room for the whole blocks the vertical pass writes, the right border and one spare float
  // for the last four-float load.
  m_line.assign(std::size_t(m_pad) * std::size_t(bands) +
                    std::max(m_row_floats, std::size_t(in_width + m_right) * std::size_t(bands)) +
                    4,
                0.0f);
  m_sources.resize(std::size_t(m_v.count));
  if (bands == 3) {
    m_h_broadcast.reserve(m_h.weights.size() * 4);
    for (float w : m_h.weights) m_h_broadcast.insert(m_h_broadcast.end(), {w, w, w, w});
  }
}

void RowResampler::push_row(const std::uint8_t* row) {
  if (m_rows_in >= m_in_h) return;
  const std::size_t slot = std::size_t(m_rows_in % m_v.count);
  passes().widen(row, std::size_t(m_in_w) * std::size_t(m_bands),
                 m_ring.data() + slot * m_row_floats);
  ++m_rows_in;
  emit_ready_rows();
}

void RowResampler::emit_ready_rows() {
  const int count = m_v.count;
  const std::size_t bands = std::size_t(m_bands);
  while (m_rows_out < m_out.height) {
    const int first = m_v.first[std::size_t(m_rows_out)];
    const int last = std::min(first + count - 1, m_in_h - 1);
    if (last >= m_rows_in) return;
    for (int k = 0; k < count; ++k) {
      const int y = std::clamp(first + k, 0, m_in_h - 1);
      m_sources[std::size_t(k)] = m_ring.data() + std::size_t(y % count) * m_row_floats;
    }
    float* line = m_line.data();
    float* row = line + std::size_t(m_pad) * bands;
    passes().vertical_sum(m_sources.data(),
                          m_v.weights.data() + std::size_t(m_rows_out) * std::size_t(count), count,
                          row, m_row_floats);
    for (int x = 0; x < m_pad; ++x) std::memcpy(line + std::size_t(x) * bands, row, bands * 4);
    const float* edge = row + std::size_t(m_in_w - 1) * bands;
    for (int x = 0; x < m_right; ++x)
      std::memcpy(row + std::size_t(m_in_w + x) * bands, edge, bands * 4);
    horizontal(m_out.row(m_rows_out));
    ++m_rows_out;
  }
}

void RowResampler::horizontal(std::uint8_t* out) const {
  if (m_bands == 3)
    passes().horizontal_rgb(m_line.data(), m_h, m_h_broadcast.data(), out);
  else
    passes().horizontal_grey(m_line.data(), m_h, out);
}

}  // namespace mirelune
