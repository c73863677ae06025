#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"

namespace roridud {

// What a finished synthetic feed delivered.
struct SyntheticCaptureReceipt {
  std::int64_t deliveredBytes = 0;
  std::int64_t deliveredChunks = 0;

  friend bool operator==(const SyntheticCaptureReceipt&, const SyntheticCaptureReceipt&) = default;
};

// A recording (24 kHz mono 16-bit little-endian PCM) fed into the capture path in place of the microphone.
struct SyntheticCapture {
  std::shared_ptr<const Bytes> pcm16;
  std::size_t chunkBytes = 0;
  std::chrono::nanoseconds interval{0};
  std::optional<std::string> expectedSHA256;
  std::function<void(SyntheticCaptureReceipt)> completion;
};

// One entry of a staged series, bound to the SHA-256 of its audio.
struct StagedSyntheticCapturePlan {
  Bytes pcm16;
  std::string sha256;
  int chunkMilliseconds = 0;
  double realTimeFactor = 1;
  std::function<void(SyntheticCaptureReceipt)> completion;
};

enum class SyntheticCaptureError : std::uint8_t {
  planInvalid,
  stagedQueueNotAuthorized,
  stagedPlanInvalid,
};

std::string_view describe(SyntheticCaptureError error);
// The error code the QA drivers see: 3 for arming, 4 for staging.
int errorCode(SyntheticCaptureError error);

}  // namespace roridud
