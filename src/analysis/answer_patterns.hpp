#pragma once
// The three patterns that read the service's answer, each with ordinary backtracking: "\s" is
// one Unicode White_Space character, "." anything but a line feed, "$" the end or just before
// a last line feed. On ICU (answer_patterns_icu.cpp) or, where there is no ICU, on the
// standard library's engine (answer_patterns_win.cpp); one table of cases checks both.
#include <optional>
#include <string>

namespace mirelune {

// Group 1 of the leftmost match of "Categorie:\s*([^|\n]+)".
std::optional<std::string> search_category_label(const std::string& output);
// Group 1 of the leftmost match of "Naam:\s*(.+?)(?:\s*\||\s*$)".
std::optional<std::string> search_name_label(const std::string& output);

struct LabelPair {
  std::string label;
  std::string value;
};
// Groups 1 and 2 of "^([^:]+):\s*(.+)$" matched at the start of the text.
std::optional<LabelPair> match_label_pair(const std::string& text);

}  // namespace mirelune
