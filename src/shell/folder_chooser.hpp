#pragma once
// The window's folder-choice dialog, behind a seam so tests and browser mode can supply answers.
#include <optional>
#include <string>

namespace mirelune {

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // Blocks until the user closes the dialog; nothing when cancelled. May be called from
  // any bridge thread: implementations move the dialog onto the thread that owns it.
  virtual std::optional<std::string> choose_folder() = 0;
};

}  // namespace mirelune
