#pragma once
// The Dutch words a person reads for a failed file operation or a refused name.
#include <string>

#include "common/paths.hpp"
#include "platform/file_error.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {

// "bestand bestaat al", "geen toestemming", "schijf vol", ...
std::string file_error_text(FileError error);

// Why a name cannot be a folder name, as one or two sentences ("Een mapnaam kan niet op een punt
// of een spatie eindigen.").
std::string name_fault_text(NameFault fault);

// The last two parts of a path ("/home/an/Foto's/Natuur/bos.jpg" gives "Natuur/bos.jpg"):
// enough to find the file, without the user's whole folder tree in every line.
std::string short_path(const std::string& path);

// The reason with the path it concerns: the target when there are two ("bestand bestaat al:
// Natuur/bos.jpg").
std::string describe_failure(const FileFailure& failure);

}  // namespace mirelune
