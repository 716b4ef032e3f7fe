#pragma once
// What one naming pass must not hand out: the names it gave so far (and those the caller holds),
// and the entries of each destination folder, both compared as a disk that ignores letter case
// compares them. A folder is listed once per pass, on the first name asked for it.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/paths.hpp"

namespace mirelune {

class TakenNames {
 public:
  TakenNames() = default;
  TakenNames(std::initializer_list<std::string_view> names) : m_given(names) {}

  void insert(std::string_view name) { m_given.insert(name); }
  bool given(std::string_view name) const { return m_given.contains(name); }
  // Given, or something of that name (a file or a folder) in `folder`. A folder that cannot be
  // listed is asked for the name itself; one that does not exist holds nothing.
  bool taken(const std::string& folder, const std::string& name) const;
  // The first of base_N + ext, N = 2, 3, ..., that is not taken in `folder`. A name once taken
  // stays taken in a pass (names are only added), so the next ask for the same folder and base
  // goes on from there: a pass that numbers thousands of photos alike does not count from 2
  // for each of them.
  std::string first_free_numbered(const std::string& folder, const std::string& base,
                                  const std::string& ext) const;

 private:
  NameSet m_given;
  // Where first_free_numbered stopped, by folder, base and extension.
  mutable std::map<std::tuple<std::string, std::string, std::string>, int> m_numbered;
  // Nothing when the folder could not be listed.
  mutable std::map<std::string, std::optional<NameSet>, std::less<>> m_folders;
};

}  // namespace mirelune
