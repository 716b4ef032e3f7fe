#pragma once
// Destination folders and unique file names. Reads the options and custom locations live on
// every call.
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace mirelune {

class Library;
class ImagePreparer;

// Plain-ASCII slug of a creative name; never empty ("Foto").
std::string name_slugify(const std::string& text);

struct ExifDateParts {
  std::string date;        // YYYYMMDD
  std::string year_month;  // YYYY-MM
};

class DestinationNamer {
 public:
  // imaging null or unavailable: no EXIF dates. now: the local clock (injectable for tests).
  DestinationNamer(const Library& library, const ImagePreparer* imaging,
                   std::function<std::tm()> now = nullptr);

  std::optional<ExifDateParts> _get_exif_date_parts(const std::string& path) const;
  std::string _compute_dest_dir(const std::string& parent_folder, const std::string& category,
                                const std::string& src_path) const;
  std::string _build_dest_filename(const std::string& src_path, const std::string& name_slug,
                                   const std::string& ext) const;
  std::string _resolve_unique_dest_name(const std::string& src_path, const std::string& category,
                                        const std::string& creative_name, const std::string& ext,
                                        const std::string& parent_folder,
                                        const std::set<std::string>& taken_names) const;

 private:
  const Library& m_library;
  const ImagePreparer* m_imaging;
  std::function<std::tm()> m_now;
};

}  // namespace mirelune
