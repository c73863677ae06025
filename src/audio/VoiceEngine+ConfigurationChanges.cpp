// The voice engine's watch over a running capture: the liveness watchdog, a conversion that ended, and the
// capture lane's configuration changes bridged without a new start (accepted, resumed or failed).
#include <utility>

#include "audio/CaptureDeathReason.hpp"
#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/VoiceEngine.hpp"
#include "foundation/Log.hpp"

namespace roridud {

void VoiceEngine::armCaptureLivenessWatchdog(int stage) { captureWatchdog_->arm(stage); }

// Reports the death only from the stop's completion, so the stop comes first and the report
// second. The engine is held weakly: if it is gone by then, nothing is reported.
void VoiceEngine::stopThenReportDeath(std::string reason) {
  stopCaptureAsync(std::nullopt, [weak = weak_from_this(), reason = std::move(reason)](CaptureStopReceipt) {
    // The stop moved the owner on; the death carries the receipt current now, which the application accepts.
    if (auto engine = weak.lock()) engine->scheduleCaptureDeath(reason, engine->currentCaptureReceipt());
  });
}

// Acts on a failure only if it belongs to the tap that is installed now. A failure raised for tap
// generation 4 that arrives when generation 5 is current returns without effect, as does one that
// arrives while an install is still in flight.
void VoiceEngine::handleControlLaneCaptureFailure(const std::string& reason,
                                                  std::uint64_t expectedMicrophoneTapGeneration) {
  {
    std::lock_guard guard(lock_);
    if (!physicalCaptureManagedByControlLane_ || !capturing_ || !microphoneCaptureActive_ ||
        !microphoneTapLifecycle_.tapInstalled || microphoneTapLifecycle_.installInFlightGeneration ||
        microphoneTapLifecycle_.generation != expectedMicrophoneTapGeneration) {
      return;
    }
  }
  Log::write("直采输入转换终止（" + reason + "）；关闭本图且不在进程内并发重建");
  stopThenReportDeath("direct_input_converter_failed");
}

// Decides under one lock whether a running capture may carry on across a configuration change. It
// needs the same start token, no stop or checkpoint flush under way, and playback that is fully
// idle. A refusal returns before any field is written, so the old state stays intact.
bool VoiceEngine::acceptControlLaneCaptureConfigurationChange(const Lane::ConfigurationChangeReceipt& receipt) {
  std::lock_guard guard(lock_);
  const bool accepted = capturing_ && physicalCaptureManagedByControlLane_ &&
                        physicalCaptureStartToken_ == receipt.token && microphoneCaptureActive_ &&
                        !physicalCaptureStopInFlight_ && !checkpoint_.pending() && !checkpoint_.flushID() &&
                        !playbackStopping_ && !playbackMuteUnproven_ && !playbackTerminalPendingGeneration_ &&
                        !deferredPlaybackFlushPending_ && !deferredPlaybackFlushID_ && deferredPlaybackUntilCaptureStop_.empty() &&
                        options_.playbackLane.isIdle() && !options_.playbackLane.isPoisoned();
  if (!accepted) return false;
  captureConfigurationContinuityGeneration_ = receipt.continuityGeneration;
  // Copied before the increment so that the pending change holds both sides: with owner generation
  // 7 running, previous keeps 7 and current becomes 8.
  const CaptureGenerationReceipt previous = captureGenerationState_;
  captureGenerationState_.ownerGeneration += 1;
  const std::uint64_t flushID = checkpoint_.beginFlush();
  pendingCaptureRouteChange_ =
      PendingCaptureRouteChange{receipt.continuityGeneration, previous, captureGenerationState_, flushID};
  // The signal evidence belongs to the old owner generation. Left in place, it would count as
  // sound heard by the new one.
  captureChunksSeen_ = 0;
  captureSignalPeak_ = 0;
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  captureContinuityPending_ = true;
  return true;
}

// Completes the change accepted earlier, if token, continuity generation and capture generation
// all still match. An owner that moved on in between makes the resume a no-op.
void VoiceEngine::acceptControlLaneCaptureConfigurationResume(const Lane::ConfigurationChangeReceipt& receipt) {
  std::optional<PendingCaptureRouteChange> change;
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStartToken_ == receipt.token &&
        receipt.continuityGeneration == captureConfigurationContinuityGeneration_ && capturing_ &&
        physicalCaptureManagedByControlLane_ && pendingCaptureRouteChange_ &&
        pendingCaptureRouteChange_->continuityGeneration == receipt.continuityGeneration &&
        pendingCaptureRouteChange_->current == captureGenerationState_) {
      // Taking the pending change out under the lock makes the resume one-shot: a duplicate
      // receipt finds nothing and returns below.
      change = std::exchange(pendingCaptureRouteChange_, std::nullopt);
    }
  }
  if (!change) return;
  armCaptureLivenessWatchdog(1);
  // Listeners run without the lock and learn of the new generation before the checkpoint flush
  // opened at acceptance is carried out.
  if (onCaptureRouteChanged) onCaptureRouteChanged(CaptureRouteChangeEvent{false, change->previous, change->current});
  if (onRouteChanged) onRouteChanged(false);
  flushCaptureCheckpoint(change->flushID);
}

// Ends the capture when the bridge fails, unless the receipt is for another start or an older
// change.
void VoiceEngine::acceptControlLaneCaptureConfigurationFailure(const Lane::ConfigurationChangeReceipt& receipt) {
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStartToken_ != receipt.token ||
        receipt.continuityGeneration != captureConfigurationContinuityGeneration_ || !capturing_ ||
        !physicalCaptureManagedByControlLane_) {
      return;
    }
    // Dropped before the stop, so a late resume for the same change has nothing left to complete.
    if (pendingCaptureRouteChange_ && pendingCaptureRouteChange_->continuityGeneration == receipt.continuityGeneration) {
      pendingCaptureRouteChange_.reset();
    }
  }
  Log::write("直采图配置变化无法按 exact receipt 续接；停止本候选");
  stopThenReportDeath(receipt.serverGone ? std::string(kCaptureDeathSoundServerGone)
                                         : std::string("direct_configuration_resume_failed"));
}

}  // namespace roridud
