#include "audio/CaptureLivenessWatchdog.hpp"

#include <utility>

namespace roridud {

CaptureLivenessWatchdog::CaptureLivenessWatchdog(Clock& clock, Executor& main, Hooks hooks)
    : hooks_(std::move(hooks)), timer_(clock, main) {}

void CaptureLivenessWatchdog::arm(int stage) {
  const CaptureGenerationReceipt expected = hooks_.currentReceipt();
  timer_.start(stage <= 1 ? kFirstCheckDelay : kLaterCheckDelay, [this, stage, expected] { check(stage, expected); });
}

void CaptureLivenessWatchdog::cancel() { timer_.stop(); }

void CaptureLivenessWatchdog::check(int stage, CaptureGenerationReceipt expected) {
  const auto observation = hooks_.observe(expected);
  if (!observation) return;
  if (observation->chunksSeen > 0 && observation->signalPeak > 0) {
    hooks_.resetCounters(expected);
    arm(1);
    return;
  }
  // A window without a single chunk is no proof of a dead microphone either: on a loaded machine the thread that
  // reads the stream, or the sound server, can be starved for over a second while the audio waits in the stream,
  // and the check then runs before the audio that was flowing is handed over.
  if (stage < 2) {
    arm(2);
    return;
  }
  hooks_.declareDead(*observation);
}

}  // namespace roridud
