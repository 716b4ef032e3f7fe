#pragma once
// Showing a folder in the file manager on the page's behalf.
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
