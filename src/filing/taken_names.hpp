#pragma once
// What one naming pass must not hand out: the names it gave so far (and those the caller holds),
// and the entries of each destination folder, both compared as a disk that ignores letter case
// compares them. A folder is listed once per pass, on the first name asked for it.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/paths.hpp"

namespace mirelune {

class FileSystem;

class TakenNames {
 public:
  // The folders are listed on `fs`.
  explicit TakenNames(FileSystem& fs, std::initializer_list<std::string_view> names = {})
      : m_fs(&fs), m_given(names) {}

  void insert(std::string_view name) { m_given.insert(name); }
  bool given(std::string_view name) const { return m_given.contains(name); }
  // Given, or something of that name (a file or a folder) in `folder`. A folder that cannot be
  // listed is asked for the name itself; one that does not exist holds nothing.
  bool taken(const std::string& folder, const std::string& name) const;
  // The first of name_for(from), name_for(from + 1), ... not taken in `folder`. Names taken stay
  // taken for the pass, so the next ask for the same `form` starts where this one stopped: a
  // pass that gives thousands of photos one name tests each number once, not once per photo.
  std::string first_free(const std::string& folder, const std::string& form, int from,
                         const std::function<std::string(int)>& name_for) const;

 private:
  FileSystem* m_fs;  // a pointer, so that a pass can be copied
  NameSet m_given;
  // Nothing when the folder could not be listed.
  mutable std::map<std::string, std::optional<NameSet>, std::less<>> m_folders;
  // Per folder and form, the number that first_free stopped at.
  mutable std::map<std::pair<std::string, std::string>, int> m_numbers;
};

}  // namespace mirelune
