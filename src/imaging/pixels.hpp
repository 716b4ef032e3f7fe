#pragma once
// Decoded 8-bit pixels, rows packed, one (grey) or three (RGB) bands.
#include <cstdint>
#include <vector>

namespace mirelune {

struct PixelSize {
  int width = 0;
  int height = 0;
};

struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<std::uint8_t> data;

  const std::uint8_t* row(int y) const {
    return data.data() + std::size_t(y) * std::size_t(width) * std::size_t(bands);
  }
  std::uint8_t* row(int y) {
    return data.data() + std::size_t(y) * std::size_t(width) * std::size_t(bands);
  }
};

}  // namespace mirelune
