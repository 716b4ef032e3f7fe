#pragma once
// The causes of the photos an analysis could not classify, counted once for the whole run:
// the review names the most common ones, and the run's closing line the one they share.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "analysis/classifier.hpp"
#include "common/json.hpp"

namespace mirelune {

class FailureTally {
 public:
  // Counted under failure_reason(error), `count` photos at once.
  void add(const ClassifyError& error, std::size_t count = 1);
  std::size_t total() const { return m_total; }
  // The cause every failure had, when they all had the same one; other counts as one cause.
  std::optional<FailureCause> shared_cause() const;
  // [{"count": n, "text": Dutch reason}], the most common first; equal counts in the order
  // first seen.
  json counted() const;

 private:
  struct Entry {
    FailureCause cause;
    std::string text;
    std::size_t count;
  };
  std::vector<Entry> m_entries;
  std::size_t m_total = 0;
};

}  // namespace mirelune
