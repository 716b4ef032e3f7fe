#pragma once
// One running copy per settings folder: the first start holds a lock in that folder for as long
// as it runs, so settings, journal and register are never written by two processes; a later
// start asks the first one over a local channel and hands over to it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace mirelune {

// Answers a later start; called on the guard's own thread, must return soon.
using HandOver = std::function<std::string()>;

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // From now on a later start gets hand_over()'s text. Before this, it waits for it.
  virtual void serve(HandOver hand_over) = 0;
};

// A later start: the first copy's answer.
struct FirstCopyAnswer {
  std::string text;
};

// A later start that could not reach the first copy (it does not answer, or this system has no
// channel for it).
struct FirstCopyUnreachable {};

using InstanceClaim =
    std::variant<std::unique_ptr<InstanceGuard>, FirstCopyAnswer, FirstCopyUnreachable>;

// How long a later start waits for the first copy to answer: the first may still be starting
// (recovering a batch, opening its window).
inline constexpr std::chrono::milliseconds kWaitForFirstCopy{10'000};

// The first start gets the guard. A folder that cannot hold the lock (it cannot be created or
// written) also gives a guard, one that guards nothing: nothing could be written there anyway.
// A later start gives the first copy `wait_for_first` to begin serving.
InstanceClaim claim_instance(const std::string& settings_dir,
                             std::chrono::milliseconds wait_for_first = kWaitForFirstCopy);

}  // namespace mirelune
