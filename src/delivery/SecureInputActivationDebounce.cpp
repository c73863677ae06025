/*
 * Turns single on/off samples into a debounced state by remembering the uptime of the first active
 * sample in the current run.
 */
#include "delivery/SecureInputActivationDebounce.hpp"

namespace roridud {

SecureInputActivationDebounce& SecureInputActivationDebounce::shared() {
  static SecureInputActivationDebounce instance;
  return instance;
}

SecureInputActivationDebounce::Observation SecureInputActivationDebounce::observe(bool enabled,
                                                                                  double uptimeSeconds) {
  std::lock_guard lock(mutex_);
  if (!enabled) {
    // One inactive sample ends the run: active at 10.0, inactive at 10.2 and active at 10.4 gives
    // pending, counted from 10.4.
    firstActiveUptime_.reset();
    return Observation::inactive;
  }
  if (!firstActiveUptime_) {
    firstActiveUptime_ = uptimeSeconds;
    return Observation::pending;
  }
  // Compared with a tolerance so that 10.3 - 10.0 in binary floating point still confirms.
  return uptimeSeconds - *firstActiveUptime_ >= confirmationSeconds - 1e-9 ? Observation::confirmed
                                                                            : Observation::pending;
}

}  // namespace roridud
