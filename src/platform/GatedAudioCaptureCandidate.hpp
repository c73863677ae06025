#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/CancellationToken.hpp"
#include "platform/AudioCaptureBackend.hpp"
#include "platform/AudioCaptureStartupGate.hpp"

namespace roridud {

// A capture candidate whose device callbacks pass through its own startup gate: the part every backend shares.
// The backend supplies the device (whether the graph still runs); this class holds the gate, the authorization
// the attempt started under, the engine's delivery function, and the configuration-change hand-over to the lane.
//
// Threading: `configurationLock_` guards the handler, the pending change and the preparation step. `tap` runs on
// the device's callback thread and `publishConfigurationChange` on the thread that reports the change; both
// reach only the gate and that lock. The lane's going invalidates the gate on whatever thread destroys the lane.
// The other members run on the capture lane's queue.
class GatedAudioCaptureCandidate : public AudioCaptureCandidate {
 public:
  GatedAudioCaptureCandidate(std::shared_ptr<AudioCaptureStartupGate> gate,
                             std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                             AudioCaptureBackend::BufferHandler onBuffer);

  const std::shared_ptr<AudioCaptureStartupGate> startupGate;
  const std::shared_ptr<AudioCaptureStartupAuthorization> authorization;
  const AudioCaptureBackend::BufferHandler onBuffer;

  // One device callback: kept or forwarded by the gate, or dropped (revoking the startup) when the authorization
  // no longer permits callbacks. False when dropped.
  bool tap(const TimedAudioCaptureBuffer& buffer);
  // The graph's configuration changed: after admission the change is handed to the lane's handler (or kept for
  // it until it is installed).
  void publishConfigurationChange();

  // The lane's operations, with the device's running state.
  bool activateDelivery(AudioCaptureBackend::PrepareStep prepare, const std::function<bool()>& isRunning);
  AudioCaptureConfigurationResumeResult resume(AudioCaptureConfigurationChange change, bool isRunning);
  void installConfigurationHandler(AudioCaptureBackend::ConfigurationHandler handler);
  // For a retirement: the gate stops keeping and forwarding, and nothing more reaches the lane.
  void invalidateForRetirement();
  // The gate is invalidated once `laneGone` is cancelled (at once when it already is).
  void invalidateWhenLaneGoes(const CancellationToken& laneGone);

 private:
  CancellationRegistration laneGone_;
  std::mutex configurationLock_;
  AudioCaptureBackend::ConfigurationHandler configurationHandler_;
  std::optional<AudioCaptureConfigurationChange> pendingConfigurationChange_;
  AudioCaptureBackend::PrepareStep deliveryPrepare_;
};

}  // namespace roridud
