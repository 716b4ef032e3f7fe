#include <windows.h>

#include <malloc.h>

#include "platform/memory.hpp"

namespace mirelune {

// The Windows heap gives blocks of half a megabyte and more their own pages already.
void return_large_blocks_when_freed() {}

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
