#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/cores.hpp"

namespace mirelune {

std::size_t usable_cores() {
#if defined(__linux__)
  // Sized for any machine, not just the 1,024 cores of a plain cpu_set_t.
  for (std::size_t cpus = 1024; cpus <= 1024 * 64; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    if (errno != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace mirelune
