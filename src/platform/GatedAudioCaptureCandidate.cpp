#include "platform/GatedAudioCaptureCandidate.hpp"

#include <utility>

namespace roridud {

GatedAudioCaptureCandidate::GatedAudioCaptureCandidate(std::shared_ptr<AudioCaptureStartupGate> gate,
                                                       std::shared_ptr<AudioCaptureStartupAuthorization> auth,
                                                       AudioCaptureBackend::BufferHandler buffers)
    : startupGate(std::move(gate)), authorization(std::move(auth)), onBuffer(std::move(buffers)) {}

bool GatedAudioCaptureCandidate::tap(const TimedAudioCaptureBuffer& buffer) {
  if (!startupGate->permitsNativeCallback(*authorization)) {
    startupGate->revokeStartupAuthorization();
    return false;
  }
  startupGate->handleCallback(buffer, onBuffer);
  return true;
}

void GatedAudioCaptureCandidate::publishConfigurationChange() {
  auto change = startupGate->noteConfigurationChange();
  if (!change) return;
  AudioCaptureBackend::ConfigurationHandler handler;
  {
    std::lock_guard guard(configurationLock_);
    pendingConfigurationChange_ = change;
    handler = configurationHandler_;
  }
  if (handler) handler(*change);
}

bool GatedAudioCaptureCandidate::activateDelivery(AudioCaptureBackend::PrepareStep prepare,
                                                  const std::function<bool()>& isRunning) {
  auto& gate = *startupGate;
  bool ok = authorization->isLive() && isRunning() && gate.activateForwarding(*authorization, prepare, onBuffer);
  ok = ok && authorization->isLive() && isRunning() && gate.finalizeAdmission();
  ok = ok && authorization->isLive() && isRunning();
  if (!ok) {
    gate.invalidate();
    return false;
  }
  std::lock_guard guard(configurationLock_);
  deliveryPrepare_ = std::move(prepare);
  return true;
}

AudioCaptureConfigurationResumeResult GatedAudioCaptureCandidate::resume(AudioCaptureConfigurationChange change,
                                                                        bool isRunning) {
  AudioCaptureBackend::PrepareStep prepare;
  {
    std::lock_guard guard(configurationLock_);
    prepare = deliveryPrepare_;
  }
  if (!prepare || !isRunning) return AudioCaptureConfigurationResumeResult::failed;
  const auto result = startupGate->resumeAfterConfigurationChange(change, prepare, onBuffer);
  if (result == AudioCaptureConfigurationResumeResult::resumed) {
    std::lock_guard guard(configurationLock_);
    if (pendingConfigurationChange_ == change) pendingConfigurationChange_.reset();
  }
  return result;
}

void GatedAudioCaptureCandidate::installConfigurationHandler(AudioCaptureBackend::ConfigurationHandler handler) {
  std::optional<AudioCaptureConfigurationChange> pending;
  {
    std::lock_guard guard(configurationLock_);
    configurationHandler_ = handler;
    pending = pendingConfigurationChange_;
  }
  if (pending && handler) handler(*pending);
}

void GatedAudioCaptureCandidate::invalidateWhenLaneGoes(const CancellationToken& laneGone) {
  // Weakly: the registration lives in this candidate, which owns the gate.
  laneGone_ = laneGone.onCancel([weak = std::weak_ptr(startupGate)] {
    if (auto gate = weak.lock()) gate->invalidate();
  });
}

void GatedAudioCaptureCandidate::invalidateForRetirement() {
  startupGate->invalidate();
  std::lock_guard guard(configurationLock_);
  configurationHandler_ = nullptr;
  pendingConfigurationChange_.reset();
  deliveryPrepare_ = nullptr;
}

}  // namespace roridud
