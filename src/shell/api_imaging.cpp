// Thumbnails for the page.
#include <string>

#include "imaging/image_preparer.hpp"
#include "shell/api.hpp"

namespace mirelune {

// Answers a thumbnail request with what the image preparer returns, or with JSON null when there
// is no preparer or thumbnail.
void Api::register_imaging_methods() {
  m_methods.add("get_thumbnail", [this](const std::string& path) -> json {
    if (!imaging()) return nullptr;
    auto thumb = imaging()->thumbnail(path);
    return thumb ? json(std::move(*thumb)) : json(nullptr);
  });
}

}  // namespace mirelune
