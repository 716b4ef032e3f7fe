#pragma once
// Methods that reach the desktop or the disk on the page's behalf: showing a folder in the
// file manager, and checking a review the page kept over a reload.
#include <memory>

namespace mirelune {

class FileSystem;
class FolderOpener;
class Library;
class MethodTable;

class DesktopArea {
 public:
  DesktopArea(MethodTable& methods, const Library& library);
  // The desktop's file manager, for open_folder. Set once before any call.
  void set_folder_opener(std::shared_ptr<FolderOpener> opener) { m_opener = std::move(opener); }

 private:
  const Library& m_library;
  std::shared_ptr<FileSystem> m_fs;
  std::shared_ptr<FolderOpener> m_opener;
};

}  // namespace mirelune
