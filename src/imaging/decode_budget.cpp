#include "imaging/decode_budget.hpp"

#include <algorithm>
#include <charconv>

#include "platform/app_locations.hpp"
#include "platform/memory.hpp"

namespace mirelune {

namespace {
constexpr std::size_t kMB = std::size_t{1024} * 1024;
// Room for one 24-megapixel progressive decode, or two of 14 megapixels, beside any number of
// baseline ones (which need a few rows only): what keeps the process near 115 MB with four
// workers, for a machine with little memory free or one that does not tell.
constexpr std::size_t kSmallest = 96 * kMB;
// Two of the largest wallpapers (5120 x 2880 progressive 4:4:4, 88 MB each) beside two of
// 2560 px: at short latencies such photos set the pace when they decode one at a time.
constexpr std::size_t kLargest = 256 * kMB;
// A sixteenth of what is free: the largest budget once 4 GB are.
constexpr std::size_t kShareOfFree = 16;
// What the setting may ask for.
constexpr std::size_t kSettingFloor = 32 * kMB, kSettingCeiling = 2048 * kMB;
}  // namespace

std::size_t DecodeBudget::size_for(std::optional<std::size_t> available,
                                   std::optional<std::string> setting_mb) {
  if (setting_mb) {
    std::size_t mb = 0;
    const char* end = setting_mb->data() + setting_mb->size();
    const auto [p, ec] = std::from_chars(setting_mb->data(), end, mb);
    if (p == end && ec == std::errc::result_out_of_range) return kSettingCeiling;
    if (p == end && ec == std::errc())
      return std::clamp(mb <= kSettingCeiling / kMB ? mb * kMB : kSettingCeiling, kSettingFloor,
                        kSettingCeiling);
  }
  if (!available) return kSmallest;
  return std::clamp(*available / kShareOfFree, kSmallest, kLargest);
}

void DecodeBudget::acquire(std::size_t bytes) {
  if (bytes == 0) return;
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return m_in_use == 0 || m_in_use + bytes <= m_limit; });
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
  static DecodeBudget budget(
      size_for(available_memory_bytes(), environment_value("MIRELUNE_DECODE_MEMORY_MB")));
  return budget;
}

}  // namespace mirelune
