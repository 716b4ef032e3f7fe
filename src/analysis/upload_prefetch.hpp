#pragma once
// Prepares the upload images of a run's photos ahead of their requests, on threads of its own,
// so a request worker finds its image ready and the four requests stay in flight. Photos are
// prepared in task order and at most `ahead` beyond the request that started last; a request
// whose image nobody has started prepares it itself, so a stopped prefetch never blocks one.
// Heavy photos (a large file: a big progressive JPEG holds the decode budget for half a second)
// start earlier, as far as `heavy_ahead`, so they decode beside the others instead of one after
// another at the pace of the requests.
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_preparer.hpp"

namespace mirelune {

class UploadPrefetch {
 public:
  using Prepare = std::function<std::expected<UploadImage, std::string>(const std::string& path)>;
  // Whether a photo is heavy, asked once per photo before the preparers start.
  using Heavy = std::function<bool(const std::string& path)>;

  // stopped: asked before each preparation; once true, nothing more is prepared ahead.
  UploadPrefetch(std::vector<std::string> paths, Prepare prepare, std::size_t threads,
                 std::size_t ahead, std::function<bool()> stopped, Heavy heavy = nullptr,
                 std::size_t heavy_ahead = 0);
  ~UploadPrefetch();
  UploadPrefetch(const UploadPrefetch&) = delete;
  UploadPrefetch& operator=(const UploadPrefetch&) = delete;

  // The image of photo i (once per photo), waiting while a preparer is on it.
  std::expected<UploadImage, std::string> take(std::size_t i);

 private:
  enum class State { kPending, kRunning, kDone, kTaken };
  struct Slot {
    State state = State::kPending;
    std::optional<std::expected<UploadImage, std::string>> result;
  };
  void work();
  // The next photo a preparer may start, if any, without checking its state.
  std::optional<std::size_t> next_locked();

  std::vector<std::string> m_paths;
  Prepare m_prepare;
  std::size_t m_ahead;
  std::size_t m_heavy_ahead;
  std::vector<std::size_t> m_heavy;  // heavy photos, in task order
  std::size_t m_heavy_next = 0;
  std::size_t m_heavy_limit = 1;    // preparers on a heavy photo started early, at most
  std::size_t m_heavy_running = 0;  // and now
  std::function<bool()> m_stopped;
  std::mutex m_mutex;
  // Apart, so a request that moves the window wakes one preparer, not all of them and the other
  // requests as well.
  std::condition_variable m_window_cv;  // preparers: the window moved, or closing
  std::condition_variable m_done_cv;    // requests: an image is ready
  std::vector<Slot> m_slots;
  std::size_t m_next = 0;     // next photo for the preparers
  std::size_t m_started = 0;  // photos whose request has asked for its image
  bool m_closing = false;
  std::vector<std::jthread> m_threads;  // last: joined before the state above goes
};

}  // namespace mirelune
