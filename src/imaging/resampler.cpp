#include "imaging/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace mirelune {

namespace {

// Four floats in one register: a whole RGB(x) pixel, or four grey samples in the vertical pass.
typedef float v4sf __attribute__((vector_size(16), may_alias));
typedef int v4si __attribute__((vector_size(16)));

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

}  // namespace

RowResampler::RowResampler(int in_width, int in_height, int out_width, int out_height, int bands,
                           ResampleKernel kernel)
    : m_in_w(in_width), m_in_h(in_height), m_bands(bands), m_lanes(bands == 1 ? 1 : 4) {
  out_width = std::clamp(out_width, 1, in_width);
  out_height = std::clamp(out_height, 1, in_height);
  m_h = make_taps(in_width, out_width, kernel);
  m_v = make_taps(in_height, out_height, kernel);
  m_out.width = out_width;
  m_out.height = out_height;
  m_out.bands = bands;
  m_out.data.resize(std::size_t(out_width) * std::size_t(out_height) * std::size_t(bands));
  // The widened input row repeats its border pixels as far as the outermost taps reach.
  m_pad = std::max(0, -m_h.first.front());
  m_right = std::max(0, m_h.first.back() + m_h.count - in_width);
  m_line.assign(std::size_t(m_pad + in_width + m_right) * std::size_t(m_lanes), 0.0f);
  // Whole blocks of four vectors, so the vertical pass needs no tail.
  m_row_floats = (std::size_t(out_width) * std::size_t(m_lanes) + 15) / 16 * 16;
  m_ring.assign(std::size_t(m_v.count) * m_row_floats, 0.0f);
  m_sources.resize(std::size_t(m_v.count));
  if (m_lanes == 4) {
    m_h_broadcast.reserve(m_h.weights.size() * 4);
    for (float w : m_h.weights) m_h_broadcast.insert(m_h_broadcast.end(), {w, w, w, w});
  }
}

// The two passes are most of the work of an upload image: a build for CPUs with AVX2 and FMA
// beside the baseline one, chosen at load time.
#define MIRELUNE_HOT_LOOP __attribute__((target_clones("arch=haswell", "default")))

MIRELUNE_HOT_LOOP void RowResampler::horizontal(const std::uint8_t* row, float* out) {
  const int right = m_right;
  float* line = m_line.data();
  if (m_lanes == 4) {
    auto put = [&](int at, const std::uint8_t* px) {
      float* p = line + std::size_t(at) * 4;
      p[0] = px[0];
      p[1] = px[1];
      p[2] = px[2];
      p[3] = 0.0f;
    };
    for (int x = 0; x < m_pad; ++x) put(x, row);
    for (int x = 0; x < m_in_w; ++x) put(m_pad + x, row + std::size_t(x) * 3);
    for (int x = 0; x < right; ++x) put(m_pad + m_in_w + x, row + std::size_t(m_in_w - 1) * 3);
    const std::size_t count = std::size_t(m_h.count);
    const v4sf* w = reinterpret_cast<const v4sf*>(m_h_broadcast.data());
    const v4sf* pixels = reinterpret_cast<const v4sf*>(line);
    v4sf* dest = reinterpret_cast<v4sf*>(out);
    const std::size_t n = m_h.first.size();
    std::size_t o = 0;
    // Four output pixels at once: four independent sums keep the adder busy.
    for (; o + 4 <= n; o += 4, w += 4 * count) {
      const v4sf* s0 = pixels + (m_h.first[o] + m_pad);
      const v4sf* s1 = pixels + (m_h.first[o + 1] + m_pad);
      const v4sf* s2 = pixels + (m_h.first[o + 2] + m_pad);
      const v4sf* s3 = pixels + (m_h.first[o + 3] + m_pad);
      const v4sf* w1 = w + count;
      const v4sf* w2 = w1 + count;
      const v4sf* w3 = w2 + count;
      v4sf a0 = s0[0] * w[0], a1 = s1[0] * w1[0], a2 = s2[0] * w2[0], a3 = s3[0] * w3[0];
      for (std::size_t k = 1; k < count; ++k) {
        a0 += s0[k] * w[k];
        a1 += s1[k] * w1[k];
        a2 += s2[k] * w2[k];
        a3 += s3[k] * w3[k];
      }
      dest[o] = a0;
      dest[o + 1] = a1;
      dest[o + 2] = a2;
      dest[o + 3] = a3;
    }
    for (; o < n; ++o, w += count) {
      const v4sf* src = pixels + (m_h.first[o] + m_pad);
      v4sf acc = src[0] * w[0];
      for (std::size_t k = 1; k < count; ++k) acc += src[k] * w[k];
      dest[o] = acc;
    }
  } else {
    for (int x = 0; x < m_pad; ++x) line[x] = row[0];
    for (int x = 0; x < m_in_w; ++x) line[m_pad + x] = row[x];
    for (int x = 0; x < right; ++x) line[m_pad + m_in_w + x] = row[m_in_w - 1];
    const int count = m_h.count;
    const float* w = m_h.weights.data();
    for (std::size_t o = 0; o < m_h.first.size(); ++o, w += count) {
      const float* src = line + (m_h.first[o] + m_pad);
      float acc = 0;
      for (int k = 0; k < count; ++k) acc += src[k] * w[k];
      out[o] = acc;
    }
  }
}

void RowResampler::push_row(const std::uint8_t* row) {
  if (m_rows_in >= m_in_h) return;
  const std::size_t slot = std::size_t(m_rows_in % m_v.count);
  horizontal(row, m_ring.data() + slot * m_row_floats);
  ++m_rows_in;
  emit_ready_rows();
}

MIRELUNE_HOT_LOOP void RowResampler::emit_ready_rows() {
  const int count = m_v.count;
  while (m_rows_out < m_out.height) {
    const int first = m_v.first[std::size_t(m_rows_out)];
    const int last = std::min(first + count - 1, m_in_h - 1);
    if (last >= m_rows_in) return;
    const float* w = m_v.weights.data() + std::size_t(m_rows_out) * std::size_t(count);
    for (int k = 0; k < count; ++k) {
      const int y = std::clamp(first + k, 0, m_in_h - 1);
      m_sources[std::size_t(k)] = m_ring.data() + std::size_t(y % count) * m_row_floats;
    }
    std::uint8_t* out = m_out.row(m_rows_out);
    const std::size_t vectors = m_row_floats / 4;
    const v4sf half = {0.5f, 0.5f, 0.5f, 0.5f}, zero = {0, 0, 0, 0},
               top = {255.0f, 255.0f, 255.0f, 255.0f};
    // Four vectors at a time stay in registers over all taps.
    for (std::size_t i = 0; i < vectors; i += 4) {
      v4sf a0 = half, a1 = half, a2 = half, a3 = half;
      for (int k = 0; k < count; ++k) {
        const v4sf* src = reinterpret_cast<const v4sf*>(m_sources[std::size_t(k)]) + i;
        const float wk = w[k];
        a0 += src[0] * wk;
        a1 += src[1] * wk;
        a2 += src[2] * wk;
        a3 += src[3] * wk;
      }
      v4sf sums[4] = {a0, a1, a2, a3};
      for (v4sf& a : sums) {
        a = a < zero ? zero : a;
        a = a > top ? top : a;
      }
      if (m_lanes == 4) {
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t x = i + j;
          if (x >= std::size_t(m_out.width)) break;
          const v4si v = __builtin_convertvector(sums[j], v4si);
          out[x * 3 + 0] = std::uint8_t(v[0]);
          out[x * 3 + 1] = std::uint8_t(v[1]);
          out[x * 3 + 2] = std::uint8_t(v[2]);
        }
      } else {
        for (std::size_t j = 0; j < 4; ++j) {
          const v4si v = __builtin_convertvector(sums[j], v4si);
          for (std::size_t l = 0; l < 4; ++l) {
            const std::size_t x = (i + j) * 4 + l;
            if (x < std::size_t(m_out.width)) out[x] = std::uint8_t(v[l]);
          }
        }
      }
    }
    ++m_rows_out;
  }
}

}  // namespace mirelune
