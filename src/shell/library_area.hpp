#pragma once
// The library editing methods (settings, inbox folders, categories) with their folder dialog,
// and clearing the processed-names register.
#include <memory>
#include <optional>
#include <string>

namespace mirelune {

class EventHub;
class FolderChooser;
class Library;
class MethodTable;
class ProcessedRegister;
class StateSnapshot;

class LibraryArea {
 public:
  LibraryArea(MethodTable& methods, Library& library, ProcessedRegister& processed,
              EventHub& events, const StateSnapshot& snapshot);
  // The folder dialog of the window (or of browser mode). Set once before any call; without
  // one every dialog counts as cancelled.
  void set_window(std::shared_ptr<FolderChooser> chooser) { m_window = std::move(chooser); }

 private:
  // The chosen folder; nothing when cancelled, absent, or not usable as a name.
  std::optional<std::string> chosen_folder();

  Library& m_library;
  ProcessedRegister& m_processed;
  EventHub& m_events;
  const StateSnapshot& m_snapshot;
  std::shared_ptr<FolderChooser> m_window;
};

}  // namespace mirelune
