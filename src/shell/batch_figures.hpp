#pragma once
// The figures of this run's last move batch, as the state snapshot shows them: written by the
// batch's thread and the undo, read by any snapshot.
#include <atomic>

namespace mirelune {

class BatchFigures {
 public:
  struct Values {
    long long processed = 0;
    long long tokens = 0;
    long long failed = 0;  // items that were not moved
    bool undone = false;   // the batch has been undone since it ended
  };

  // A new batch's figures; it is not undone.
  void set(long long processed, long long tokens) {
    m_processed.store(processed);
    m_tokens.store(tokens);
    m_undone.store(false);
  }
  void set_failed(long long failed) { m_failed.store(failed); }
  void mark_undone() { m_undone.store(true); }
  Values read() const {
    return {m_processed.load(), m_tokens.load(), m_failed.load(), m_undone.load()};
  }

 private:
  std::atomic<long long> m_processed{0};
  std::atomic<long long> m_tokens{0};
  std::atomic<long long> m_failed{0};
  std::atomic<bool> m_undone{false};
};

}  // namespace mirelune
