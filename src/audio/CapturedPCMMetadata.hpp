#pragma once

#include <cstdint>
#include <optional>

#include "audio/CaptureGenerationReceipt.hpp"

namespace roridud {

// What travels with every delivered capture chunk. Times are monotonic uptime nanoseconds.
struct CapturedPCMMetadata {
  std::uint64_t capturedAtMonotonicNanoseconds = 0;
  std::uint64_t sampleStartMonotonicNanoseconds = 0;
  std::uint64_t sampleEndMonotonicNanoseconds = 0;
  std::uint64_t captureGeneration = 0;
  std::uint64_t ownerGeneration = 0;
  std::optional<std::uint64_t> assistantPlaybackEpoch;
  bool echoCancellationActive = false;
  // Held back at an owner's limit or across a route change and handed over by the flush that follows, on the
  // thread running it rather than from the microphone's callback.
  bool heldBack = false;

  [[nodiscard]] CaptureGenerationReceipt receipt() const noexcept { return {captureGeneration, ownerGeneration}; }

  friend bool operator==(const CapturedPCMMetadata&, const CapturedPCMMetadata&) = default;
};

}  // namespace roridud
