#include "imaging/decode_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/app_locations.hpp"
#include "platform/memory.hpp"

namespace mirelune {

namespace {
constexpr std::size_t kMB = std::size_t{1024} * 1024;
// Room for one 24-megapixel progressive decode, or two of 14 megapixels, beside any number of
// baseline ones (which need a few rows only): what keeps the process near 115 MB with four
// workers, for a machine with little memory free or one that does not tell.
constexpr std::size_t kSmallest = 96 * kMB;
// Two of the largest wallpapers (5120 x 2880 progressive 4:4:4, 45 MB each decoded at 1/4)
// beside one of 2560 px: at short latencies such photos set the pace when they decode one at a
// time. More buys little: a run's peak grows by what the budget does.
constexpr std::size_t kLargest = 128 * kMB;
// A sixteenth of what is free: the largest budget once 2 GB are.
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

DecodeBudget::~DecodeBudget() {
  for (const Block& b : m_kept) std::free(b.data);
}

std::size_t DecodeBudget::in_use() {
  std::lock_guard lock(m_mutex);
  return m_in_use + m_kept_bytes;
}

void DecodeBudget::make_room_locked(std::size_t bytes) {
  while (!m_kept.empty() && m_in_use + m_kept_bytes + bytes > m_limit) {
    m_kept_bytes -= m_kept.front().size;
    std::free(m_kept.front().data);
    m_kept.erase(m_kept.begin());
  }
}

void DecodeBudget::acquire(std::size_t bytes) {
  if (bytes == 0) return;
  std::unique_lock lock(m_mutex);
  auto fits = [&] { return m_in_use == 0 || m_in_use + bytes <= m_limit; };
  if (!fits()) {
    if (m_on_wait) m_on_wait(bytes);
    m_cv.wait(lock, fits);
  }
  make_room_locked(bytes);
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

std::optional<DecodeBudget::Block> DecodeBudget::take_block(std::size_t bytes) {
  std::optional<Block> kept;
  {
    std::unique_lock lock(m_mutex);
    // The smallest kept block that holds it, unless it is more than twice the size (it would
    // hold budget that other decodes could run in) or does not fit beside what runs.
    auto reusable = [&] {
      auto it = std::ranges::find_if(m_kept, [&](const Block& b) { return b.size >= bytes; });
      const bool fits = it != m_kept.end() && it->size / 2 <= bytes &&
                        (m_in_use + it->size <= m_limit || (m_in_use == 0 && bytes > m_limit));
      return fits ? it : m_kept.end();
    };
    auto fits = [&] {
      return reusable() != m_kept.end() || m_in_use == 0 || m_in_use + bytes <= m_limit;
    };
    if (!fits()) {
      if (m_on_wait) m_on_wait(bytes);
      m_cv.wait(lock, fits);
    }
    if (auto it = reusable(); it != m_kept.end()) {
      kept = *it;
      m_kept.erase(it);
      m_kept_bytes -= kept->size;
      m_in_use += kept->size;
    } else {
      make_room_locked(bytes);
      m_in_use += bytes;
    }
  }
  if (kept) return kept;
  Block fresh{std::malloc(bytes), bytes};
  if (fresh.data != nullptr) return fresh;
  release(bytes);
  return std::nullopt;
}

void DecodeBudget::give_back(Block block) {
  if (block.data == nullptr) return;
  bool keep = false;
  {
    std::lock_guard lock(m_mutex);
    m_in_use -= block.size;
    keep = m_keepers > 0;
    if (keep) {
      const auto at =
          std::ranges::find_if(m_kept, [&](const Block& b) { return b.size > block.size; });
      m_kept.insert(at, block);
      m_kept_bytes += block.size;
    }
  }
  if (!keep) std::free(block.data);
  m_cv.notify_all();
}

DecodeBudget::KeepBlocks::KeepBlocks(DecodeBudget& budget) : m_budget(budget) {
  std::lock_guard lock(m_budget.m_mutex);
  ++m_budget.m_keepers;
}

DecodeBudget::KeepBlocks::~KeepBlocks() {
  std::vector<Block> to_free;
  {
    std::lock_guard lock(m_budget.m_mutex);
    if (--m_budget.m_keepers == 0) {
      to_free.swap(m_budget.m_kept);
      m_budget.m_kept_bytes = 0;
    }
  }
  for (const Block& b : to_free) std::free(b.data);
}

DecodeBudget& DecodeBudget::shared() {
  static DecodeBudget budget(
      size_for(available_memory_bytes(), environment_value("MIRELUNE_DECODE_MEMORY_MB")));
  return budget;
}

}  // namespace mirelune
