#pragma once
// Bytes of decoder working memory that may be in use at once, for the whole process. A
// progressive JPEG keeps every coefficient of the full-size image until its last scan (72 MB
// for 24 megapixels), so four of them at once would take what a desktop program should not.
// A decode larger than the budget still runs, alone.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mirelune {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t bytes) : m_limit(bytes) {}
  void acquire(std::size_t bytes);
  void release(std::size_t bytes);

  // The one the image preparation uses.
  static DecodeBudget& shared();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_limit;
  std::size_t m_in_use = 0;
};

}  // namespace mirelune
