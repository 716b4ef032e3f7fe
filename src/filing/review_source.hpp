#pragma once
// Which photos a confirmed review may move: the page sends its items back, so each one is
// checked again against the inbox folders rather than trusted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_files.hpp"
#include "common/json.hpp"

namespace mirelune {

class FileSystem;

// Why the photo at src_path, with this parent folder, may not be moved (a Dutch reason), or
// nothing when it may: it must be an image file directly in one of the inbox folders, and the
// parent folder must be that inbox folder's parent.
std::optional<std::string> review_source_refusal(std::string_view src_path,
                                                 std::string_view parent_folder_field,
                                                 const std::vector<std::string>& inbox_folders,
                                                 const PhotoFormats& formats = {});

// Whether a review item's photo is still where the analysis found it: a file named `filename`
// directly in one of the inbox folders, at `src_path`. Paths outside the list are answered false
// without being looked at.
bool review_photo_in_place(FileSystem& fs, const json& item,
                           const std::vector<std::string>& inbox_folders);

}  // namespace mirelune
