#include "imaging/decode_budget.hpp"

namespace mirelune {

namespace {
// Room for one 24-megapixel progressive decode, or two of 14 megapixels, beside any number of
// baseline ones (which need a few rows only).
constexpr std::size_t kSharedBudget = std::size_t{96} * 1024 * 1024;
}  // namespace

void DecodeBudget::acquire(std::size_t bytes) {
  if (bytes == 0) return;
  std::unique_lock lock(m_mutex);
  auto fits = [&] { return m_in_use == 0 || m_in_use + bytes <= m_limit; };
  if (!fits()) {
    if (m_on_wait) m_on_wait(bytes);
    m_cv.wait(lock, fits);
  }
  m_in_use += bytes;
}

void DecodeBudget::release(std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(m_mutex);
    m_in_use -= bytes;
  }
  m_cv.notify_all();
}

DecodeBudget& DecodeBudget::shared() {
  static DecodeBudget budget(kSharedBudget);
  return budget;
}

}  // namespace mirelune
