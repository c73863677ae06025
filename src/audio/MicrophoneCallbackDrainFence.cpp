#include "audio/MicrophoneCallbackDrainFence.hpp"

#include <algorithm>

namespace roridud {

bool MicrophoneCallbackDrainFence::enter(std::uint64_t tapGeneration) {
  std::lock_guard lock(mutex_);
  if (activeGeneration_ != tapGeneration) return false;
  ++callbacksInFlight_;
  return true;
}

void MicrophoneCallbackDrainFence::leave() {
  std::lock_guard lock(mutex_);
  callbacksInFlight_ = std::max(0, callbacksInFlight_ - 1);
  if (callbacksInFlight_ == 0) drained_.notify_all();
}

bool MicrophoneCallbackDrainFence::activate(std::uint64_t tapGeneration) {
  std::lock_guard lock(mutex_);
  if (activeGeneration_ || callbacksInFlight_ != 0) return false;
  activeGeneration_ = tapGeneration;
  return true;
}

void MicrophoneCallbackDrainFence::deactivate() {
  std::lock_guard lock(mutex_);
  activeGeneration_.reset();
}

bool MicrophoneCallbackDrainFence::waitUntilDrained(std::chrono::nanoseconds bound) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, bound, [this] { return callbacksInFlight_ == 0; });
}

std::optional<std::uint64_t> MicrophoneCallbackDrainFence::activeGeneration() const {
  std::lock_guard lock(mutex_);
  return activeGeneration_;
}

int MicrophoneCallbackDrainFence::callbacksInFlight() const {
  std::lock_guard lock(mutex_);
  return callbacksInFlight_;
}

}  // namespace roridud
