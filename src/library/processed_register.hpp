#pragma once
// The register of bare file names already filed. It has no copy in memory: every use reads the
// file, every change reads, changes and writes it back.
#include <atomic>
#include <functional>
#include <set>
#include <string>

namespace mirelune {

class FileSystem;

// The text elements of the file's top-level array; anything else, or any fault, gives the
// empty set.
std::set<std::string> _load_processed_names(FileSystem& fs, const std::string& path);
// Writes the names sorted by code point (an empty set as "[]"), replacing the file atomically.
// True when the file now holds them.
bool _save_processed_names(FileSystem& fs, const std::string& path,
                           const std::set<std::string>& names);
// Deletes the file; any failure, a missing file included, is ignored.
void clear_processed_names(FileSystem& fs, const std::string& path);

// The register's home: processed.json beside the program, or, when that folder cannot be
// written (an installed copy), the same file in the settings folder. A file in the settings
// folder is the newer one, so it is the one read while it exists; a save that lands beside the
// program again removes it.
class ProcessedRegister {
 public:
  // report: called once per run, with a Dutch line, when a save lands nowhere.
  ProcessedRegister(FileSystem& fs, std::string primary, std::string fallback,
                    std::function<void(const std::string&)> report);

  std::set<std::string> load() const;
  void save(const std::set<std::string>& names);
  void clear();
  // The file that load() reads now.
  std::string current_path() const;

 private:
  FileSystem& m_fs;
  std::string m_primary;
  std::string m_fallback;
  std::function<void(const std::string&)> m_report;
  std::atomic<bool> m_reported{false};
};

}  // namespace mirelune
