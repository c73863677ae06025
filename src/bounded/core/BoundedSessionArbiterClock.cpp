/*
 * Session time is a clock's uptime cut to whole milliseconds, read anew on each call of `now`.
 */
#include "bounded/core/BoundedSessionArbiterClock.hpp"

#include <cstdint>

#include "base/async/SystemClock.hpp"

namespace roridud {

BoundedSessionArbiterClock BoundedSessionArbiterClock::continuous() { return uptimeOf(SystemClock::shared()); }

BoundedSessionArbiterClock BoundedSessionArbiterClock::uptimeOf(const Clock& clock) {
  return {[&clock] { return instantFromUptime(clock.uptime()); }};
}

BoundedSessionArbiter::Instant BoundedSessionArbiterClock::instantFromUptime(std::chrono::nanoseconds uptime) {
  // Must precede the unsigned cast, which would turn -1 into a huge instant; 1,999,999 ns gives 1.
  if (uptime.count() < 0) return {};
  return {static_cast<std::uint64_t>(uptime.count()) / 1'000'000U};
}

}  // namespace roridud
