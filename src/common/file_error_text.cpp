/*
 * Turns error and name-fault codes into Dutch text and shortens paths for display.
 * describe_failure combines two of the steps: it looks up the reason with file_error_text and
 * appends the path once short_path has cut it down. The functions work on the given values alone,
 * without touching the disk.
 */
#include "common/file_error_text.hpp"

namespace mirelune {

std::string file_error_text(FileError error) {
  switch (error) {
    case FileError::none:
      return "geen fout";
    case FileError::exists:
      return "bestand bestaat al";
    case FileError::not_found:
      return "niet gevonden";
    case FileError::no_permission:
      return "geen toestemming";
    case FileError::disk_full:
      return "schijf vol";
    case FileError::read_only:
      return "alleen-lezen";
    case FileError::is_folder:
      return "is een map, geen bestand";
    case FileError::not_folder:
      return "is geen map";
    case FileError::not_empty:
      return "map is niet leeg";
    case FileError::cross_volume:
      return "kan niet naar een andere schijf";
    case FileError::unsupported:
      return "niet mogelijk op dit bestandssysteem";
    case FileError::name_too_long:
      return "naam te lang";
    case FileError::busy:
      return "in gebruik door een ander programma";
    case FileError::io:
      return "lees- of schrijffout van de schijf";
    case FileError::too_large:
      return "bestand te groot";
    case FileError::invalid_name:
      return "deze naam kan niet op deze schijf";
    case FileError::reserved_name:
      return "deze naam is op Windows gereserveerd voor een apparaat";
    case FileError::other:
      break;
  }
  // Reached by FileError::other and by a value outside the list. With no default case, a compiler
  // can warn when a new enumerator lacks a text.
  return "onbekende fout";
}

std::string name_fault_text(NameFault fault) {
  switch (fault) {
    case NameFault::none:
      break;
    case NameFault::not_plain:
      return "Gebruik geen \"/\" of \"\\\" in de naam, en niet alleen \".\" of \"..\".";
    case NameFault::not_text:
      return "De naam is geen geldige tekst.";
    case NameFault::forbidden_char:
      return "De tekens < > : \" | ? * kunnen niet in een mapnaam.";
    case NameFault::control_char:
      return "Stuurtekens, zoals een tab of een regeleinde, kunnen niet in een mapnaam.";
    case NameFault::trailing_dot_or_space:
      return "Een mapnaam kan niet op een punt of een spatie eindigen.";
    case NameFault::reserved_device:
      return "Windows gebruikt CON, PRN, AUX, NUL, COM1 tot COM9 en LPT1 tot LPT9 als namen van "
             "apparaten, ook met een extensie erachter.";
    case NameFault::too_long:
      return "De naam is te lang voor een mapnaam (hoogstens 255 tekens).";
  }
  // An empty string means there is no fault to report.
  return {};
}

std::string short_path(const std::string& path) {
  // Trailing separators go first, so "a/b/" has b as its last part; one character stays, so "/" is
  // kept.
  std::string p = path;
  while (p.size() > 1 && is_path_separator(p.back())) p.pop_back();
  // Searches strictly before the given index, so passing a separator's own position finds the one
  // to its left.
  auto last_separator = [&](std::size_t before) {
    for (std::size_t i = before; i-- > 0;)
      if (is_path_separator(p[i])) return i;
    return std::string::npos;
  };
  std::size_t last = last_separator(p.size());
  // A bare name, or one directly under the root such as "/bos.jpg", stays whole.
  if (last == std::string::npos || last == 0) return p;
  std::size_t before = last_separator(last);
  // In "a/b/c.jpg" the separators lie at 3 and 1, so the cut at 2 gives "b/c.jpg".
  return before == std::string::npos ? p : p.substr(before + 1);
}

std::string describe_failure(const FileFailure& failure) {
  const std::string& path = failure.path2.empty() ? failure.path : failure.path2;
  std::string text = file_error_text(failure.error);
  return path.empty() ? text : text + ": " + short_path(path);
}

}  // namespace mirelune
