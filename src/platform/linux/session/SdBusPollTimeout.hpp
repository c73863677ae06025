#pragma once

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace roridud {

// How long a thread that dispatches `bus` may wait in poll(): until the connection's own next deadline (an absolute
// CLOCK_MONOTONIC time in microseconds), at most `longestMilliseconds`, or without end (-1) when it has none.
inline int sdBusPollMilliseconds(sd_bus* bus, int longestMilliseconds) {
  std::uint64_t deadline = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowMicroseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= nowMicroseconds) return 0;
  return static_cast<int>(
      std::min<std::uint64_t>((deadline - nowMicroseconds + 999) / 1000, static_cast<std::uint64_t>(longestMilliseconds)));
}

}  // namespace roridud
