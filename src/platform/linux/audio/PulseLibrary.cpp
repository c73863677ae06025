/*
 * Opens libpulse on the first call of `pulse` and fills one function table shared by all later
 * callers.
 */
#include "platform/linux/audio/PulseLibrary.hpp"

#include "base/LateBoundLibrary.hpp"

namespace roridud {

const PulseLibrary& pulse() {
  static const PulseLibrary functions = [] {
    PulseLibrary f;
    const LateBoundLibrary library("libpulse.so.0");
    f.loaded = true;
// `bind` stands first, so it runs even after a failure.
#define RORIDUD_PULSE_BIND(name) f.loaded = library.bind(f.name, "pa_" #name) && f.loaded;
    RORIDUD_PULSE_FUNCTIONS(RORIDUD_PULSE_BIND)
#undef RORIDUD_PULSE_BIND
    return f;
  }();
  return functions;
}

}  // namespace roridud
