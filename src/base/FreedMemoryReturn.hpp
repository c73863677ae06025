#pragma once

#include <cstddef>

namespace roridud {

// Gives the pages the allocator holds free back to the system. glibc keeps what is freed in the arena of the
// thread that freed it (one arena per thread that allocates, up to eight per core) and returns to the system only
// the free tail of each heap; a program whose work comes in bursts on a dozen threads (a dictation: capture,
// upload, delivery, the store's save) leaves free pages resident in every arena it touched, a little more after
// each burst as the free space splinters. Cheap enough for the end of each burst (no allocation, one pass over
// the free lists); never needed for correctness.
void returnFreedMemoryToSystem() noexcept;

}  // namespace roridud
