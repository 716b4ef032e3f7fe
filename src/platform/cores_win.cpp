#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/cores.hpp"

namespace mirelune {

std::size_t usable_cores() {
  // The mask covers the process's processor group, as the threads it starts are placed there.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace mirelune
