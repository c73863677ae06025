#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace roridud {

// Converts the key monitor's times (seconds of uptime) into the monotonic nanoseconds of the capture path.
struct MonotonicEventTimestamp {
  // Nothing for a negative, infinite or not-a-number input, or one that does not fit; halves round away from zero.
  [[nodiscard]] static std::optional<std::uint64_t> nanoseconds(double fromSystemUptime) {
    if (!std::isfinite(fromSystemUptime) || fromSystemUptime < 0) return std::nullopt;
    const double n = fromSystemUptime * 1'000'000'000.0;
    if (!std::isfinite(n) || n >= 18'446'744'073'709'551'616.0) return std::nullopt;
    return static_cast<std::uint64_t>(std::round(n));
  }
};

}  // namespace roridud
