#pragma once
// The path a wide Win32 call of the file seam takes. Windows only.
#include <string>

#include "platform/file_error.hpp"

namespace mirelune {

// UTF-8 with either separator in, an absolute path with the "\\?\" prefix out ("\\?\UNC\" for a
// share), normalised, so that neither the limit of 260 characters nor the system's own reading
// of the path applies. A path that already has the prefix is taken as it is. A step that Windows
// would read as something else (a trailing dot dropped, a device for "NUL", a stream for "a:b")
// is refused with invalid_name or reserved_name, and text that is not UTF-8 with invalid_name.
FileError win_path(const std::string& path, std::wstring& out);

}  // namespace mirelune
