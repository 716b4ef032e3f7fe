#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies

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

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace mirelune
