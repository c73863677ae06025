#pragma once

// Included by exactly one source file of a benchmark program: replaces the global allocation functions with ones
// that count every heap allocation the process makes, so a benchmark can report allocations per operation.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace roridud::bench {
inline std::atomic<std::uint64_t> heapAllocations{0};
inline std::uint64_t heapAllocationCount() { return heapAllocations.load(std::memory_order_relaxed); }
}  // namespace roridud::bench

void* operator new(std::size_t size) {
  roridud::bench::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement new above allocates with malloc, so free is its match; GCC cannot see that through inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
