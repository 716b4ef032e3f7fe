#pragma once
// Small file-system helpers shared by the bridge, the analysis and the filing, on the file seam.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/image_files.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

// Names of the entries directly in a folder (no "." or ".."), in the system's order, read from
// the directory alone (no stat per entry). Nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> list_entry_names(FileSystem& fs, const std::string& folder);

struct FolderCount {
  std::size_t photos = 0;  // entries that pass the image-file test
  LeftOutFiles left_out;   // entries that look like photos but do not
};

// The entries directly in the folder, by their names; nothing counted when it cannot be listed.
FolderCount count_image_entries(FileSystem& fs, const std::string& folder,
                                const PhotoFormats& formats = {});

// count_image_entries for each folder, listed on a few threads side by side (the listing is
// bound by the kernel's directory walk, which runs in parallel across folders).
std::vector<FolderCount> count_image_entries_each(FileSystem& fs,
                                                  const std::vector<std::string>& folders,
                                                  const PhotoFormats& formats = {});

}  // namespace mirelune
