#pragma once
// Small file-system helpers shared by the bridge, the analysis and the filing, on the file seam.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mirelune {

// Names of the entries directly in a folder (no "." or ".."), in the system's order, read from
// the directory alone (no stat per entry). Nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> list_entry_names(const std::string& folder);

// Entries directly in the folder whose names pass the image-file test; 0 when it cannot be listed.
std::size_t count_image_entries(const std::string& folder);

// count_image_entries for each folder, listed on a few threads side by side (the listing is
// bound by the kernel's directory walk, which runs in parallel across folders).
std::vector<std::size_t> count_image_entries_each(const std::vector<std::string>& folders);

// Anything at the path, a dangling symbolic link included.
bool path_exists(const std::string& path);

}  // namespace mirelune
