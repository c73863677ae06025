#include "base/FreedMemoryReturn.hpp"

#include <malloc.h>

namespace roridud {

void returnFreedMemoryToSystem() noexcept {
#if defined(__GLIBC__)
  // 0: keep no padding at the top of the main heap; every arena's whole free pages are advised away.
  (void)::malloc_trim(0);
#endif
}

}  // namespace roridud
