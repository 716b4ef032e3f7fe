#pragma once
// Why a file operation failed, in the program's own terms: each platform maps its error codes to
// these in one place, and the messages a person reads are built from them at the edge.
#include <cstdint>

namespace mirelune {

enum class FileError : std::uint8_t {
  none = 0,
  exists,         // something already stands at the target
  not_found,      // the file or one of its folders is missing
  no_permission,  // access denied
  disk_full,      // no space left (or quota exceeded)
  read_only,      // the volume is mounted read-only
  is_folder,      // a folder where a file was expected
  not_folder,     // a file where a folder was expected
  not_empty,      // a folder that still holds entries
  cross_volume,   // a rename or link between two volumes
  unsupported,    // the file system does not offer the operation (or its flag)
  name_too_long,
  busy,  // in use by another program
  io,    // the device reported a read or write error
  too_large,  // more than the reader takes in
  invalid_name,   // a name the file system cannot hold (characters, a trailing dot, not text)
  reserved_name,  // a Windows device name such as CON or NUL
  other,
};

}  // namespace mirelune
