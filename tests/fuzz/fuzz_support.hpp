#pragma once
// Helpers shared by the fuzz targets: the loaders under test read files, so each input is
// written to one scratch file per process first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mirelune::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A scratch folder of this process, created on first use and kept for the run.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mirelune-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

// Replaces the scratch file `name` with the bytes and gives its path.
inline std::string write_scratch(const std::string& name, const std::uint8_t* data,
                                 std::size_t size) {
  std::string path = scratch_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

// Splits the input at its first NUL byte: the head steers the target, the tail is the payload.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  auto cut = input.find('\0');
  if (cut == std::string_view::npos) return {std::string_view{}, input};
  return {input.substr(0, cut), input.substr(cut + 1)};
}

}  // namespace mirelune::fuzz
