#pragma once
// How many cores this process may run on: its affinity mask (taskset, a container's cpuset, a
// job object), not all the machine has. Every pool whose threads compute sizes itself from this,
// so a program pinned to two cores does not run twelve decoders on them beside the backend.
#include <cstddef>

namespace mirelune {

// At least 1.
std::size_t usable_cores();

// Threads for a computing pool: one per usable core, within [at_least, at_most].
std::size_t compute_threads(std::size_t at_least, std::size_t at_most);

}  // namespace mirelune
