/*
 * Registers one page method that answers a thumbnail as JSON, or null when there is none to give.
 * The handler captures this, so the object must outlive any call through the table.
 */
#include "shell/imaging_area.hpp"

#include <fmt/core.h>

#include <optional>
#include <string>

#include "imaging/image_preparer.hpp"
#include "shell/method_table.hpp"

namespace mirelune {

ImagingArea::ImagingArea(MethodTable& methods, const ImagePreparer* imaging) : m_imaging(imaging) {
  methods.add("get_thumbnail", [this](const std::string& path, std::optional<int> box) -> json {
    const int side = box.value_or(kThumbBox);
    if (side < kThumbBox || side > kMaxThumbBox)
      throw ArgError(fmt::format("Argument 2 moet een geheel getal van {} tot en met {} zijn",
                                 kThumbBox, kMaxThumbBox));
    // Comes after the size check, so a wrong box is an error even without imaging.
    if (!m_imaging) return nullptr;
    auto thumb = m_imaging->thumbnail(path, side);
    return thumb ? json(std::move(*thumb)) : json(nullptr);
  });
}

}  // namespace mirelune
