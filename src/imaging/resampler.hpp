#pragma once
// Separable reduction of 8-bit rows, fed one input row at a time, so the decoder's output never
// has to be held whole. Vertical first, on whole rows (plain vector arithmetic), then horizontal
// on the fewer output rows. Each output pixel is centred on its footprint in the input; the kernel
// is widened by the reduction factor (a proper low-pass), and edges repeat the border pixel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/pixels.hpp"

namespace mirelune {

enum class ResampleKernel { kLanczos3, kCubic };

class RowResampler {
 public:
  // bands: 1 or 3. Output sizes larger than the input are clamped to the input's.
  RowResampler(int in_width, int in_height, int out_width, int out_height, int bands,
               ResampleKernel kernel);

  // Input rows in order, in_width * bands bytes each.
  void push_row(const std::uint8_t* row);
  // After the last input row: the reduced image.
  Pixels take() { return std::move(m_out); }

  struct Taps {
    int count = 0;               // taps per output sample
    std::vector<int> first;      // per output sample: first input index (unclamped)
    std::vector<float> weights;  // per output sample: count weights, summing to 1
  };

 private:
  void emit_ready_rows();
  void horizontal(std::uint8_t* out) const;

  int m_in_w, m_in_h, m_bands;
  Taps m_h, m_v;
  int m_pad = 0, m_right = 0;           // border pixels repeated left and right of a row
  std::size_t m_row_floats = 0;         // one input row as floats, rounded up to whole blocks
  std::vector<float> m_ring;            // the last m_v.count input rows, as floats
  std::vector<float> m_line;            // one vertically reduced row, border included
  std::vector<float> m_h_broadcast;     // horizontal weights, each repeated for 4 lanes
  std::vector<const float*> m_sources;  // the ring rows one output row sums
  int m_rows_in = 0;                    // input rows pushed so far
  int m_rows_out = 0;                   // output rows made so far
  Pixels m_out;
};

}  // namespace mirelune
