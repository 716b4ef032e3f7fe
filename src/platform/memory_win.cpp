// How freed memory goes back to the system on Windows; memory_posix.cpp holds the Linux twin.
#include <windows.h>

#include <malloc.h>

#include "platform/memory.hpp"

namespace mirelune {

void return_large_blocks_when_freed() {
  // Nothing to set: the system heap gives blocks of half a megabyte and more pages of their
  // own, and returns them as soon as they are freed.
}

void return_free_memory() {
  _heapmin();
}

std::optional<std::size_t> available_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::size_t>(status.ullAvailPhys);
}

}  // namespace mirelune
