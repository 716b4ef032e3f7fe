#pragma once
#include <cstddef>
#include <optional>

// How freed memory goes back to the system. Image decoding allocates and frees tens of
// megabytes per photo on several threads; without this, the allocator keeps the peak of every
// thread's arena for the rest of the session.
namespace mirelune {

// Large blocks get pages of their own, returned to the system as soon as they are freed.
void return_large_blocks_when_freed();
// Hands free memory that the allocator still holds back to the system (after a long run).
void return_free_memory();
// Memory the system could give this process now without swapping (free memory plus caches it
// can drop); nothing when it cannot tell.
std::optional<std::size_t> available_memory_bytes();

}  // namespace mirelune
