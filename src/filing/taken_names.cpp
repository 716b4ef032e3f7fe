#include "filing/taken_names.hpp"

#include <vector>

#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

bool TakenNames::taken(const std::string& folder, const std::string& name) const {
  if (given(name)) return true;
  auto it = m_folders.find(folder);
  if (it == m_folders.end()) {
    std::optional<NameSet> entries;
    std::vector<std::string> names;
    const FileError err = m_fs->list_folder(folder, names);
    if (err == FileError::none || err == FileError::not_found) {
      entries.emplace();
      for (const auto& n : names) entries->insert(n);
    }
    it = m_folders.emplace(folder, std::move(entries)).first;
  }
  if (it->second) return it->second->contains(name);
  return path_exists(*m_fs, join_path(folder, name));
}

}  // namespace mirelune
