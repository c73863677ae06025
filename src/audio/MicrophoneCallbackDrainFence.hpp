#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace roridud {

// Counts the microphone callbacks of the active tap generation that are inside delivery, so that a stop can wait
// until none of the old tap is still delivering. Only callbacks of the active generation may enter.
// Threading: one std::mutex with its condition guards both fields; never taken while the engine's lock is held.
class MicrophoneCallbackDrainFence {
 public:
  // The physical stop waits no longer than this; a stuck callback then leaves the stop unproven.
  static constexpr std::chrono::milliseconds kDrainWaitBound{500};

  // True when `tapGeneration` is the active one; the callback must then `leave` when it is done.
  [[nodiscard]] bool enter(std::uint64_t tapGeneration);
  void leave();
  // A committed start admits its tap generation, only when no generation is active and nothing is in flight.
  [[nodiscard]] bool activate(std::uint64_t tapGeneration);
  // Stops admitting callbacks; those already inside stay counted until they leave.
  void deactivate();
  // True once no callback is in flight; false when `bound` passed first.
  [[nodiscard]] bool waitUntilDrained(std::chrono::nanoseconds bound = kDrainWaitBound);

  [[nodiscard]] std::optional<std::uint64_t> activeGeneration() const;
  [[nodiscard]] int callbacksInFlight() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::optional<std::uint64_t> activeGeneration_;
  int callbacksInFlight_ = 0;
};

}  // namespace roridud
