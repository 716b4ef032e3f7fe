// Thumbnails for the page and re-asking the classification for selected review items.
#include <memory>

#include "analysis/classifier.hpp"
#include "imaging/image_preparer.hpp"
#include "shell/api.hpp"

namespace mirelune {

void Api::register_imaging_methods() {
  // The access token is read at each request, so a sign-in or sign-out in between counts.
  auto classifier =
      std::make_shared<Classifier>(imaging(), account(), [this] { return access_token(); });

  add_method("get_thumbnail", [this](const Args& a) -> json {
    const std::string path = a.text(0);
    if (!imaging()) return nullptr;
    auto thumb = imaging()->thumbnail(path);
    return thumb ? json(std::move(*thumb)) : json(nullptr);
  });

  add_method("rename_selection", [this, classifier](const Args& a) {
    return rename_items(a.array(0), classifier->as_function(),
                        [this] { return library.categories(); });
  });
}

}  // namespace mirelune
