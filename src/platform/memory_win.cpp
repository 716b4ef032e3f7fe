#include "platform/memory.hpp"

#include <windows.h>

namespace mirelune {

void return_large_blocks_when_freed() {
  // Nothing to set: the system heap already gives each large block pages of its own
  // (VirtualAlloc) and returns them as soon as the block is freed.
}

void return_free_memory() {
  // Coalesces the free blocks of the process heap, where the C runtime allocates, and
  // decommits the large free ones.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace mirelune
