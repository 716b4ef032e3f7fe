#include "library/processed_register.hpp"

#include "platform/file_system.hpp"

#include <fmt/format.h>

#include "common/json_file.hpp"
#include "common/text.hpp"

namespace mirelune {

std::set<std::string> _load_processed_names(FileSystem& fs, const std::string& path) {
  std::set<std::string> names;
  for (const auto& v : load_json_array(fs, path))
    if (v.is_string()) names.insert(v.get<std::string>());
  return names;
}

bool _save_processed_names(FileSystem& fs, const std::string& path,
                           const std::set<std::string>& names) {
  // std::string compares bytes as unsigned, and UTF-8 byte order is code point order. Names
  // that are not UTF-8 (possible on Linux) are stored with U+FFFD, so re-sort after that.
  std::set<std::string> clean;
  for (const auto& n : names) clean.insert(sanitize_utf8(n));
  json array = json::array();
  for (const auto& n : clean) array.push_back(n);
  return save_json_file(fs, path, array);
}

void clear_processed_names(FileSystem& fs, const std::string& path) {
  fs.remove_file(path);
}

ProcessedRegister::ProcessedRegister(FileSystem& fs, std::string primary, std::string fallback,
                                     std::function<void(const std::string&)> report)
    : m_fs(fs),
      m_primary(std::move(primary)),
      m_fallback(std::move(fallback)),
      m_report(std::move(report)) {}

namespace {

bool stands(FileSystem& fs, const std::string& path) {
  FileStatus st;
  return fs.status(path, false, st) == FileError::none;
}

}  // namespace

std::string ProcessedRegister::current_path() const {
  return !m_fallback.empty() && stands(m_fs, m_fallback) ? m_fallback : m_primary;
}

std::set<std::string> ProcessedRegister::load() const {
  return _load_processed_names(m_fs, current_path());
}

void ProcessedRegister::save(const std::set<std::string>& names) {
  if (_save_processed_names(m_fs, m_primary, names)) {
    // The copy in the settings folder is now the older one.
    if (!m_fallback.empty()) clear_processed_names(m_fs, m_fallback);
    return;
  }
  if (!m_fallback.empty() && _save_processed_names(m_fs, m_fallback, names)) return;
  if (m_reported.exchange(true) || !m_report) return;
  m_report(fmt::format(
      "De lijst met verwerkte foto's kan niet worden opgeslagen (niet in {} en niet in {}); een "
      "volgende analyse biedt de verwerkte foto's opnieuw aan.",
      sanitize_utf8(m_primary), sanitize_utf8(m_fallback.empty() ? "-" : m_fallback)));
}

void ProcessedRegister::clear() {
  clear_processed_names(m_fs, m_primary);
  if (!stands(m_fs, m_primary)) {
    if (!m_fallback.empty()) clear_processed_names(m_fs, m_fallback);
    return;
  }
  // The file beside the program could not be removed: an empty register in the settings
  // folder now stands in front of it.
  if (!m_fallback.empty()) (void)_save_processed_names(m_fs, m_fallback, {});
}

}  // namespace mirelune
