#pragma once
// The register of bare file names already filed. It has no copy in memory: every use reads the
// file, every change reads, changes and writes it back.
#include <set>
#include <string>

namespace mirelune {

// The text elements of the file's top-level array; anything else, or any fault, gives the
// empty set.
std::set<std::string> _load_processed_names(const std::string& path);
// Writes the names sorted by code point (an empty set as "[]"), replacing the file atomically.
// Failures are swallowed.
void _save_processed_names(const std::string& path, const std::set<std::string>& names);
// Deletes the file; any failure, a missing file included, is ignored.
void clear_processed_names(const std::string& path);

}  // namespace mirelune
