/*
 * Finds names still free in a folder by checking the names given in this pass, then a cached
 * folder listing. Callers must insert() each name they use, since neither query records it.
 */
#include "filing/taken_names.hpp"

#include <algorithm>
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
    // Any other error caches an empty optional, so later asks check the path itself without
    // listing again.
    if (err == FileError::none || err == FileError::not_found) {
      entries.emplace();
      for (const auto& n : names) entries->insert(n);
    }
    it = m_folders.emplace(folder, std::move(entries)).first;
  }
  if (it->second) return it->second->contains(name);
  return path_exists(*m_fs, join_path(folder, name));
}

std::string TakenNames::first_free(const std::string& folder, const std::string& form, int from,
                                   const std::function<std::string(int)>& name_for) const {
  int& next = m_numbers.try_emplace({folder, form}, from).first->second;
  // With 1 and 2 taken, from 1 gives 3; the next ask starts at 3, or at from if that is higher.
  int n = std::max(next, from);
  std::string name = name_for(n);
  while (taken(folder, name)) name = name_for(++n);
  // Not past it: the caller may not take the name it was given.
  next = n;
  return name;
}

}  // namespace mirelune
