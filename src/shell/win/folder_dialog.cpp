#include "shell/win/folder_dialog.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <shobjidl.h>

#include <thread>

#include "platform/win_text.hpp"

namespace mirelune {
namespace {

std::optional<std::string> show_dialog() {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog))))
    return std::nullopt;
  std::optional<std::string> chosen;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(L"Kies een map");
  dialog->SetOkButtonLabel(L"Kiezen");
  IShellItem* item = nullptr;
  // Without a window of its own the dialog has no owner; it comes to the front by itself.
  if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&item))) {
    PWSTR path = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) chosen = from_wide(path);
    CoTaskMemFree(path);
    item->Release();
  }
  dialog->Release();
  return chosen;
}

}  // namespace

std::optional<std::string> WindowsFolderChooser::choose_folder() {
  std::lock_guard lock(m_mutex);
  std::optional<std::string> chosen;
  std::thread([&chosen] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return;
    chosen = show_dialog();
    CoUninitialize();
  }).join();
  return chosen;
}

}  // namespace mirelune
