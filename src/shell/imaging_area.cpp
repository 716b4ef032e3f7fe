#include "shell/imaging_area.hpp"

#include <string>

#include "imaging/image_preparer.hpp"
#include "shell/method_table.hpp"

namespace mirelune {

ImagingArea::ImagingArea(MethodTable& methods, const ImagePreparer* imaging) : m_imaging(imaging) {
  methods.add("get_thumbnail", [this](const std::string& path) -> json {
    if (!m_imaging) return nullptr;
    auto thumb = m_imaging->thumbnail(path);
    return thumb ? json(std::move(*thumb)) : json(nullptr);
  });
}

}  // namespace mirelune
