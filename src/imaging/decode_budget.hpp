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
#include <vector>

namespace mirelune {

class DecodeBudget {
 public:
  // on_wait runs, with the budget's lock held, each time an acquire finds no room and waits:
  // a test knows from it that a release must wake the caller.
  explicit DecodeBudget(std::size_t bytes, std::function<void(std::size_t)> on_wait = {})
      : m_limit(bytes), m_on_wait(std::move(on_wait)) {}
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Room for working memory that the caller allocates itself.
  void acquire(std::size_t bytes);
  void release(std::size_t bytes);

  // A block of at least `bytes` from the budget, its contents undefined: one kept from an earlier
  // decode when one fits (its pages are already the process's, so the decode does not fault them
  // in again), else a new one. `size` is what the block holds and counts. Nothing when the
  // system has no memory for it.
  struct Block {
    void* data = nullptr;
    std::size_t size = 0;
  };
  std::optional<Block> take_block(std::size_t bytes);
  // Kept for the next decode while anyone keeps blocks, else freed; either way it still counts
  // against the budget while kept, so what the budget allows is what the decodes hold.
  void give_back(Block block);
  // While one of these lives, given-back blocks are kept; the last one to go frees them. A run
  // of hundreds of photos holds one; a lone thumbnail holds none.
  class KeepBlocks {
   public:
    explicit KeepBlocks(DecodeBudget& budget);
    ~KeepBlocks();
    KeepBlocks(const KeepBlocks&) = delete;
    KeepBlocks& operator=(const KeepBlocks&) = delete;

   private:
    DecodeBudget& m_budget;
  };

  // The one the image preparation uses, sized once by size_for from the memory free at its first
  // use and MIRELUNE_DECODE_MEMORY_MB.
  static DecodeBudget& shared();
  // A sixteenth of the memory available, between 96 MB (also when the system does not tell) and
  // 128 MB; a setting of whole megabytes replaces that, kept between 32 MB and 2 GB (anything
  // else in it is ignored).
  static std::size_t size_for(std::optional<std::size_t> available,
                              std::optional<std::string> setting_mb);
  std::size_t limit() const { return m_limit; }
  // What is counted now, blocks kept for reuse included.
  std::size_t in_use();

 private:
  // Frees kept blocks, the smallest first, until `bytes` more fit or none is left. Under the
  // lock, so that no other decode fills the room before the pages are gone.
  void make_room_locked(std::size_t bytes);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_limit;
  std::function<void(std::size_t)> m_on_wait;
  std::size_t m_in_use = 0;      // acquired, and blocks taken
  std::size_t m_kept_bytes = 0;  // blocks kept for reuse
  std::vector<Block> m_kept;     // by size, smallest first
  std::size_t m_keepers = 0;     // KeepBlocks alive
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
