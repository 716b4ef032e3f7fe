#pragma once
// Showing a folder in the desktop's file manager.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace mirelune {

// Why the file manager was not started; the words for it are the caller's.
struct OpenerError {
  enum class Kind {
    not_installed,  // the system has no program to start (xdg-open)
    system,         // the system refused to start it: `code` is its error number
    not_recorded,   // the recording opener could not write to `file`
  };
  explicit OpenerError(Kind k, long c = 0, std::string f = {})
      : kind(k), code(c), file(std::move(f)) {}
  Kind kind;
  long code;
  std::string file;
};

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the file manager on the folder and returns without waiting for it.
  virtual std::expected<void, OpenerError> open(const std::string& folder) = 0;
};

// `xdg-open`, started without a shell; its output goes nowhere. Linux.
std::shared_ptr<FolderOpener> xdg_folder_opener();
// Explorer on the folder. Windows.
std::shared_ptr<FolderOpener> explorer_folder_opener();
// Appends each folder as one line to a file instead: browser mode under test automation.
std::shared_ptr<FolderOpener> recording_folder_opener(std::string file);

}  // namespace mirelune
