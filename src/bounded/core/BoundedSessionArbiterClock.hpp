#pragma once

#include <chrono>
#include <functional>

#include "bounded/core/BoundedSessionRecords.hpp"

namespace roridud {

class Clock;

// The millisecond clock of bounded sessions. `now` must be safe to call from any thread.
struct BoundedSessionArbiterClock {
  std::function<BoundedSessionArbiter::Instant()> now;

  // The system's uptime, which stands still while the machine sleeps (sleep is a privacy boundary of its own),
  // in whole milliseconds. Every host the program makes uses it.
  static BoundedSessionArbiterClock continuous();
  // The same reading of another clock's uptime; `clock` must outlive the result.
  static BoundedSessionArbiterClock uptimeOf(const Clock& clock);
  // Whole milliseconds of an uptime reading, truncated (a negative reading counts as 0).
  static BoundedSessionArbiter::Instant instantFromUptime(std::chrono::nanoseconds uptime);
};

}  // namespace roridud
