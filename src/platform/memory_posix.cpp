#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies
#include <fstream>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirelune {

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // glibc's starting value, but fixed: by default it rises after each large free, which moves
  // the next decoder buffers into the per-thread arenas, where they stay.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

std::optional<std::size_t> available_memory_bytes() {
#if defined(__linux__)
  // MemAvailable counts the page cache the kernel would drop; MemFree alone is near zero on a
  // machine that has run a while.
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::size_t kb = 0;
    if (!(in >> kb)) break;
    if (key == "MemAvailable:") return kb * 1024;
    in.ignore(64, '\n');
  }
#endif
  return std::nullopt;
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace mirelune
