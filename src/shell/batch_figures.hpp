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
    long long failed = 0;       // items that were not moved
    bool undone = false;        // the batch has been undone since it ended
    long long undo_failed = 0;  // photos the undo could not put back; 0 until undone
  };

  // A new batch's figures; it is not undone.
  void set(long long processed, long long tokens) {
    m_processed.store(processed);
    m_tokens.store(tokens);
    m_undone.store(false);
    m_undo_failed.store(0);
  }
  void set_failed(long long failed) { m_failed.store(failed); }
  void mark_undone(long long failed) {
    m_undo_failed.store(failed);
    m_undone.store(true);
  }
  Values read() const {
    return {m_processed.load(), m_tokens.load(), m_failed.load(), m_undone.load(),
            m_undo_failed.load()};
  }

 private:
  std::atomic<long long> m_processed{0};
  std::atomic<long long> m_tokens{0};
  std::atomic<long long> m_failed{0};
  std::atomic<bool> m_undone{false};
  std::atomic<long long> m_undo_failed{0};
};

}  // namespace mirelune
