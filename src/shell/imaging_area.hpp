#pragma once
// Thumbnails for the page.

namespace mirelune {

class ImagePreparer;
class MethodTable;

class ImagingArea {
 public:
  // imaging: null when imaging is unavailable; every thumbnail is then null.
  ImagingArea(MethodTable& methods, const ImagePreparer* imaging);

 private:
  const ImagePreparer* m_imaging;
};

}  // namespace mirelune
