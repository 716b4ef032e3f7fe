#pragma once
// Destination folders and unique file names. Reads the options and custom locations live on
// every call.
#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "filing/taken_names.hpp"

namespace mirelune {

class FileSystem;
class Library;
class ImagePreparer;

// Plain-ASCII slug of a creative name; never empty ("Foto"), never longer than kMaxSlugLength,
// never a Windows device name ("Nul" gives "Nul_foto").
inline constexpr std::size_t kMaxSlugLength = 200;
std::string name_slugify(const std::string& text);

struct ExifDateParts {
  std::string date;        // YYYYMMDD
  std::string year_month;  // YYYY-MM
};

class DestinationNamer {
 public:
  // Destination folders are looked into on `fs`. imaging null or unavailable: no EXIF dates.
  // now: the local clock (null: the system's, for tests).
  DestinationNamer(FileSystem& fs, const Library& library, const ImagePreparer* imaging,
                   std::function<std::tm()> now = nullptr);

  std::optional<ExifDateParts> _get_exif_date_parts(const std::string& path) const;
  std::string _compute_dest_dir(const std::string& parent_folder, const std::string& category,
                                const std::string& src_path) const;
  std::string _build_dest_filename(const std::string& src_path, const std::string& name_slug,
                                   const std::string& ext) const;
  std::string _resolve_unique_dest_name(const std::string& src_path, const std::string& category,
                                        const std::string& creative_name, const std::string& ext,
                                        const std::string& parent_folder,
                                        const TakenNames& taken_names) const;

  // The destination folder of a move: a category that can never be a folder name (see
  // is_plain_name) files only into its own custom location; without one, the Dutch reason.
  std::expected<std::string, std::string> destination_folder(const std::string& parent_folder,
                                                             const std::string& category,
                                                             const std::string& src_path) const;

  // The unique name of a review item that got a new category and creative name, by the same
  // steps as the analysis; the extension comes from its filename, missing fields from src_path.
  std::string name_review_item(const json& item, const std::string& category,
                               const std::string& creative_name,
                               const TakenNames& taken_names) const;

  // For each review item: {"dest_dir": folder or null, "exists": whether an entry of its
  // new_name is already there} plus "error" when the item has no destination folder.
  json check_destinations(const json& items) const;

  // The review items with their names as the date option now has them: a photo with an EXIF
  // date gets the date in front of its name, or loses it, and the rest of the name stays as it
  // is, typed or proposed; a name that changes is made unique like a new one, against the names
  // that stay and the destination folder. Photos without a date or outside the inbox folders,
  // and names that do not end in the photo's extension, come back as they are.
  json redate_review_items(const json& items) const;

 private:
  // "YYYYMMDD_" of the photo's date when the option puts it in front of names, else "".
  std::string date_prefix(const std::string& src_path) const;
  // The name of stem + ext (with the date when the option is on) or, when that is taken, the
  // next free one by the numbering rule.
  std::string unique_name(const std::string& src_path, const std::string& dest_dir,
                          const std::string& stem, const std::string& ext,
                          const TakenNames& taken_names) const;

  FileSystem& m_fs;
  const Library& m_library;
  const ImagePreparer* m_imaging;
  std::function<std::tm()> m_now;
};

}  // namespace mirelune
