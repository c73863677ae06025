#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "audio/CaptureGenerationReceipt.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Timer.hpp"

namespace roridud {

// Declares a running microphone capture dead when it delivers nothing, or only digital silence, for too long:
// a healthy capture is re-checked every 1.0 s with its counters reset; one that delivered nothing audible (only
// silence, or no chunk at all) gets one more check 1.4 s later, and is dead when that window too brought nothing
// audible.
// Threading: belongs to the main executor (`main`): arming, the checks and every hook run there.
class CaptureLivenessWatchdog {
 public:
  static constexpr std::chrono::milliseconds kFirstCheckDelay{1'000};
  static constexpr std::chrono::milliseconds kLaterCheckDelay{1'400};

  // What the engine counted for the owner the check was armed for.
  struct Observation {
    std::int64_t chunksSeen = 0;
    std::int16_t signalPeak = 0;
  };

  struct Hooks {
    // The receipt current now.
    std::function<CaptureGenerationReceipt()> currentReceipt;
    // The counts, or nothing when the capture stopped, is synthetic, or its receipt moved from `expected`.
    std::function<std::optional<Observation>(CaptureGenerationReceipt expected)> observe;
    // Resets the counts when the receipt is still `expected`.
    std::function<void(CaptureGenerationReceipt expected)> resetCounters;
    // The capture is dead: the engine stops it for any owner and then reports "direct_capture_no_input".
    std::function<void(Observation last)> declareDead;
  };

  CaptureLivenessWatchdog(Clock& clock, Executor& main, Hooks hooks);

  // Stage 1 checks after 1.0 s, any later stage after 1.4 s. Replaces the armed check.
  void arm(int stage);
  void cancel();
  [[nodiscard]] bool isArmed() const { return timer_.isRunning(); }

 private:
  void check(int stage, CaptureGenerationReceipt expected);

  Hooks hooks_;
  Timer timer_;
};

}  // namespace roridud
