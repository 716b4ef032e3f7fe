// Thumbnails for the page.
#include <string>

#include "imaging/image_preparer.hpp"
#include "shell/api.hpp"

namespace mirelune {

void Api::register_imaging_methods() {
  add_method("get_thumbnail", [this](const Args& a) -> json {
    const std::string path = a.text(0);
    if (!imaging()) return nullptr;
    auto thumb = imaging()->thumbnail(path);
    return thumb ? json(std::move(*thumb)) : json(nullptr);
  });
}

}  // namespace mirelune
