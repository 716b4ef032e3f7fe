#pragma once
// Showing a folder in the desktop's file manager.
#include <expected>
#include <memory>
#include <string>

namespace mirelune {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the file manager on the folder and returns without waiting for it.
  virtual std::expected<void, std::string> open(const std::string& folder) = 0;
};

// `xdg-open`, started without a shell; its output goes nowhere. Linux.
std::shared_ptr<FolderOpener> xdg_folder_opener();
// Explorer on the folder. Windows.
std::shared_ptr<FolderOpener> explorer_folder_opener();
// Appends each folder as one line to a file instead: browser mode under test automation.
std::shared_ptr<FolderOpener> recording_folder_opener(std::string file);

}  // namespace mirelune
