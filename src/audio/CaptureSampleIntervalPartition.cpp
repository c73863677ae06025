/*
 * Cuts one time interval in two at a byte position, by checking the byte counts, returning uncut
 * chunks unchanged, and otherwise placing a rounded, clamped boundary that both halves share.
 */
#include "audio/CaptureSampleIntervalPartition.hpp"

#include <algorithm>
#include <cmath>

namespace roridud {

CaptureSampleIntervalPartition partitionCaptureSampleInterval(MonotonicPCMSampleInterval interval,
                                                              std::int64_t prefixBytes,
                                                              std::int64_t totalBytes) noexcept {
  if (totalBytes < 1 || totalBytes % 2 != 0 || prefixBytes < 0 || prefixBytes % 2 != 0 || prefixBytes > totalBytes) {
    return {};
  }
  // An uncut chunk keeps its interval as given, even an inverted one.
  if (prefixBytes == 0) return {std::nullopt, interval};
  if (prefixBytes == totalBytes) return {interval, std::nullopt};
  // An inverted interval has no duration to share: the prefix then takes one nanosecond.
  const std::int64_t duration = interval.endNanoseconds > interval.startNanoseconds
                                    ? static_cast<std::int64_t>(interval.endNanoseconds - interval.startNanoseconds)
                                    : 0;
  const auto share = static_cast<std::int64_t>(
      std::llround(static_cast<double>(prefixBytes) / static_cast<double>(totalBytes) * static_cast<double>(duration)));
  // Rounding may land on either end, so the clamp leaves each side at least 1 ns when the duration
  // is 2 or more: 398 of 400 bytes over 3 ns rounds to 3 and becomes 2.
  const std::int64_t split = std::max<std::int64_t>(std::min(duration - 1, share), 1);
  const std::uint64_t middle = interval.startNanoseconds + static_cast<std::uint64_t>(split);
  CaptureSampleIntervalPartition partition;
  partition.prefix = MonotonicPCMSampleInterval{interval.startNanoseconds, middle};
  // With a duration of 0 or 1 the prefix uses it all, so the suffix is absent although bytes
  // remain after the cut.
  if (middle < interval.endNanoseconds) partition.suffix = MonotonicPCMSampleInterval{middle, interval.endNanoseconds};
  return partition;
}

}  // namespace roridud
