#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/folder_opener.hpp"
#include "platform/win_text.hpp"

namespace mirelune {
namespace {

// Explorer on the folder, through the shell's own "explore" verb: no command line is built, so
// no folder name can be read as an option.
class ExplorerFolderOpener final : public FolderOpener {
 public:
  std::expected<void, OpenerError> open(const std::string& folder) override {
    // The shell may hand the work to COM objects; this thread may not have COM yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring path = to_wide(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"explore";
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool ok = ShellExecuteExW(&info);
    const DWORD error = ok ? 0 : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok)
      return std::unexpected(OpenerError{OpenerError::Kind::system, static_cast<long>(error)});
    return {};
  }
};

}  // namespace

std::shared_ptr<FolderOpener> explorer_folder_opener() {
  return std::make_shared<ExplorerFolderOpener>();
}

}  // namespace mirelune
