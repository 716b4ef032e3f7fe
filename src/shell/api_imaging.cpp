// Thumbnails for the page and re-asking the classification for selected review items.
#include <memory>
#include <set>
#include <string>

#include "analysis/classifier.hpp"
#include "filing/naming.hpp"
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

  // The re-asked items get their final names here, by the analysis's own naming: the page
  // sends the names its other rows hold and never builds a name itself.
  auto namer = std::make_shared<DestinationNamer>(library, imaging());
  add_method("rename_selection", [this, classifier, namer](const Args& a) {
    std::set<std::string> taken;
    if (a.size() > 1) {
      for (const json& name : a.array(1))
        if (name.is_string()) taken.insert(name.get<std::string>());
    }
    return rename_items(
        a.array(0), classifier->as_function(), [this] { return library.categories(); },
        [namer](const json& item, const std::string& category, const std::string& creative,
                const std::set<std::string>& held) {
          return namer->name_review_item(item, category, creative, held);
        },
        std::move(taken));
  });
}

}  // namespace mirelune
