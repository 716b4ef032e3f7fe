#pragma once
// The system's folder dialog (IFileOpenDialog) for browser mode on Windows.
#include <mutex>
#include <optional>
#include <string>

#include "shell/folder_chooser.hpp"

namespace mirelune {

class WindowsFolderChooser : public FolderChooser {
 public:
  // Each dialog runs on a thread of its own with COM in a single-threaded apartment, as the
  // dialog requires; one at a time. Nothing when cancelled or when no dialog can be shown.
  std::optional<std::string> choose_folder() override;

 private:
  std::mutex m_mutex;
};

}  // namespace mirelune
