#pragma once
// The open review's methods: the page hands over the review as it changes (save_review), finds
// it again after a reload or a new start (get_review), throws it away (cancel_review) and can
// bring the last one thrown away back (restore_review); apply_name_options re-names its rows
// when the date option changes during the review.
#include <memory>

namespace mirelune {

class DestinationNamer;
class EventHub;
class MethodTable;
class ReviewKeeper;

class ReviewArea {
 public:
  // `namer` renames the review's photos when the date option changes.
  ReviewArea(MethodTable& methods, EventHub& events, ReviewKeeper& reviews, DestinationNamer namer);
  ~ReviewArea();
  ReviewArea(const ReviewArea&) = delete;
  ReviewArea& operator=(const ReviewArea&) = delete;

 private:
  std::unique_ptr<DestinationNamer> m_namer;
};

}  // namespace mirelune
