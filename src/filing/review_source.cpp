/*
 * Decides, without state of its own, whether a photo lies directly in an inbox folder. The refusal
 * check works on path text alone, comparing normalised paths and returning the first reason that
 * applies. The in-place check compares the joined path as it stands, then asks the file system.
 */
#include "filing/review_source.hpp"

#include <algorithm>

#include "common/image_files.hpp"
#include "common/paths.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

std::optional<std::string> review_source_refusal(std::string_view src_path,
                                                 std::string_view parent_folder_field,
                                                 const std::vector<std::string>& inbox_folders,
                                                 const PhotoFormats& formats) {
  // Lexically normalised, so ".." steps cannot lead out of an inbox folder.
  const std::string src = normalize_path(src_path);
  const std::string folder = parent_folder(src);
  // Normalised paths use the native separator alone.
  const std::size_t cut = src.find_last_of(native_separator);
  const std::string_view name =
      cut == std::string::npos ? std::string_view(src) : std::string_view(src).substr(cut + 1);
  if (!is_image_file(name, formats)) return "geen foto";
  for (const auto& inbox : inbox_folders) {
    // Only the direct parent counts: with inbox /in, the photo /in/sub/a.jpg has folder /in/sub
    // and falls through to the last refusal.
    if (normalize_path(inbox) != folder) continue;
    if (normalize_path(parent_folder_field) != parent_folder(inbox))
      return "de doelmap hoort niet bij de inbox-map van deze foto";
    return std::nullopt;
  }
  return "de foto staat niet in een inbox-map";
}

bool review_photo_in_place(FileSystem& fs, const json& item,
                           const std::vector<std::string>& inbox_folders) {
  const std::string* src = text_member(item, "src_path");
  const std::string* file = text_member(item, "filename");
  if (!src || !file) return false;
  // An exact text match, so a src_path spelled differently from folder plus filename counts as not
  // in place.
  const bool listed = std::ranges::any_of(
      inbox_folders, [&](const std::string& folder) { return join_path(folder, *file) == *src; });
  FileStatus st;
  return listed && fs.status(*src, true, st) == FileError::none && st.type == FileType::file;
}

}  // namespace mirelune
