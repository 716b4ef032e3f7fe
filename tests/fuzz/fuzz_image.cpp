// Image preparation and the EXIF date reader on arbitrary file content: the upload image, the
// thumbnail and the photo date must each give a result or a clean failure.
#include <cstdint>
#include <string>

#include "filing/naming.hpp"
#include "fuzz_support.hpp"
#include "imaging/image_preparer.hpp"
#include "library/library.hpp"
#include "platform/file_system.hpp"

namespace {

mirelune::FileSystem& files() {
  static const std::shared_ptr<mirelune::FileSystem> instance = mirelune::system_file_system();
  return *instance;
}

const mirelune::ImagePreparer& preparer() {
  static const mirelune::ImagePreparer instance(files(),
                                                mirelune::ImagePreparer::init_codec("fuzz_image"));
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The extension steers which reader is tried first, as the file's name does in the program.
  static const char* names[] = {"photo.jpg", "photo.png", "photo.webp", "photo.bmp"};
  const char* name = names[size > 0 ? data[size - 1] % 4 : 0];
  const std::string path = mirelune::fuzz::write_scratch(name, data, size);

  auto upload = preparer().compress_image(path);
  if (upload && upload->bytes.empty() && size > 0) __builtin_trap();
  (void)preparer().thumbnail(path);

  static mirelune::Library library(files(), mirelune::fuzz::scratch_dir() + "/settings.json");
  mirelune::DestinationNamer namer(files(), library, &preparer());
  if (auto parts = namer._get_exif_date_parts(path)) {
    // The date comes from the photo: it must never be able to steer a path.
    for (const std::string& part : {parts->date, parts->year_month}) {
      for (unsigned char c : part) {
        if (c < 0x20 || c >= 0x7f || c == '/' || c == '\\') __builtin_trap();
      }
    }
  }
  return 0;
}
