// Starts the image codec the way the program does and prints which optional libvips format
// modules got loaded; with --all-modules it starts libvips plainly instead, modules and all.
// bench/compare-upload times both, interleaved, for the start-up comparison.
//
//   bench_codec_startup [--all-modules]
#include <vips/vips.h>

#include <fmt/core.h>
#include <cstring>

#include "imaging/image_preparer.hpp"

int main(int argc, char** argv) {
  const bool all = argc > 1 && std::strcmp(argv[1], "--all-modules") == 0;
  const bool ok = all ? VIPS_INIT(argv[0]) == 0 : mirelune::ImagePreparer::init_codec(argv[0]);
  if (!ok) return 1;
  int loaded = 0;
  for (const char* loader : {"heifload", "jxlload", "pdfload", "magickload", "openslideload"})
    loaded += vips_type_find("VipsOperation", loader) != 0;
  fmt::print("optional_modules_loaded={}\n", loaded);
  return 0;
}
