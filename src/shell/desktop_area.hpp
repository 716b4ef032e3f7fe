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
  // `opener` is the desktop's file manager, for open_folder; null where there is none.
  DesktopArea(MethodTable& methods, FileSystem& fs, const Library& library,
              std::shared_ptr<FolderOpener> opener);

 private:
  FileSystem& m_fs;
  const Library& m_library;
  std::shared_ptr<FolderOpener> m_opener;
};

}  // namespace mirelune
