#pragma once
// Bytes of decoder working memory that may be in use at once, for the whole process. A
// progressive JPEG keeps every coefficient of the full-size image until its last scan (72 MB
// for 24 megapixels), so four of them at once would take what a desktop program should not.
// A decode larger than the budget still runs, alone.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mirelune {

class DecodeBudget {
 public:
  // on_wait runs, with the budget's lock held, each time an acquire finds no room and waits:
  // a test knows from it that a release must wake the caller.
  explicit DecodeBudget(std::size_t bytes, std::function<void(std::size_t)> on_wait = {})
      : m_limit(bytes), m_on_wait(std::move(on_wait)) {}
  void acquire(std::size_t bytes);
  void release(std::size_t bytes);

  // The one the image preparation uses, sized once by size_for from the memory free at its first
  // use and MIRELUNE_DECODE_MEMORY_MB.
  static DecodeBudget& shared();
  // A sixteenth of the memory available, between 96 MB (also when the system does not tell) and
  // 256 MB; a setting of whole megabytes replaces that, kept between 32 MB and 2 GB (anything
  // else in it is ignored).
  static std::size_t size_for(std::optional<std::size_t> available,
                              std::optional<std::string> setting_mb);
  std::size_t limit() const { return m_limit; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_limit;
  std::function<void(std::size_t)> m_on_wait;
  std::size_t m_in_use = 0;
};

// Holds bytes of the shared budget for its lifetime (none for 0).
class BudgetHold {
 public:
  explicit BudgetHold(std::size_t bytes) : m_bytes(bytes) {
    if (m_bytes) DecodeBudget::shared().acquire(m_bytes);
  }
  ~BudgetHold() {
    if (m_bytes) DecodeBudget::shared().release(m_bytes);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  std::size_t m_bytes;
};

}  // namespace mirelune
