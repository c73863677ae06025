#pragma once

#include <cstdint>
#include <optional>

#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

struct CaptureSampleIntervalPartition {
  std::optional<MonotonicPCMSampleInterval> prefix;
  std::optional<MonotonicPCMSampleInterval> suffix;
};

// Splits a chunk's sample interval where its first `prefixBytes` of `totalBytes` end, in proportion, so that a
// chunk cut at the capture limit keeps contiguous times on both sides of the cut. Nothing for an odd or
// impossible split.
[[nodiscard]] CaptureSampleIntervalPartition partitionCaptureSampleInterval(MonotonicPCMSampleInterval interval,
                                                                            std::int64_t prefixBytes,
                                                                            std::int64_t totalBytes) noexcept;

}  // namespace roridud
