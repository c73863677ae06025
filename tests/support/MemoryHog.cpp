// A stand-in for a helper program that takes far more memory than it may, all at once, and then waits to be
// ended: tests of memory policing start it instead of a shell loop, whose pace depends on the machine's load.
// Its arguments are ignored, so it can stand in for any program.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

int main() {
  constexpr std::size_t bytes = std::size_t{256} << 20;
  void* memory = std::malloc(bytes);
  if (memory == nullptr) return 1;
  // Touched, so that every page is resident.
  std::memset(memory, 0x5A, bytes);
  // The memory is never read: keep the compiler from leaving the allocation out.
  asm volatile("" : : "r"(memory) : "memory");
  for (;;) ::pause();
}
