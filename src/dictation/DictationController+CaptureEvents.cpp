// The engine's reports inside a capture's life: a route change survived only under exact receipts, a capture
// death, and the capture byte limit. Callbacks of a capture that is no longer current are dropped.

#include "audio/CapturePCMIngressQueue.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

// A report counts when its receipt equals the engine's current one and dictation, a bounded
// conversation or a recording still uses the capture. With no current receipt it is refused.
bool DictationController::acceptsCaptureTerminalCallback(CaptureGenerationReceipt receipt) const {
  // While a microphone start is being prepared, a terminal report cannot be told apart from the old capture's.
  if (pendingManualCapture_) return false;
  const bool ownerExists = captureMode_ != VoiceCaptureMode::none || deps_.bounded.conversationTurn().has_value() ||
                           deps_.bounded.recordingOwnsCaptureBuffer();
  const auto current = deps_.engine.currentCaptureReceipt();
  return ownerExists && current && *current == receipt;
}

void DictationController::captureDiedCallback(const std::string& reason, CaptureGenerationReceipt receipt) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!acceptsCaptureTerminalCallback(receipt)) {
    log("忽略旧代采集死亡回调");
    return;
  }
  // A synthetic QA run fails as a whole here, so the death is not dispatched to the session as a
  // user's would be.
  if (syntheticQARuns()) return deps_.syntheticQA->failSyntheticQA("capture_died");
  dispatchCaptureDeath(reason);
}

void DictationController::captureLimitCallback(CaptureGenerationReceipt receipt) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!acceptsCaptureTerminalCallback(receipt)) {
    log("忽略旧代采集限额回调");
    return;
  }
  handleCaptureLimitReached();
}

void DictationController::handleCaptureLimitReached() {
  // The bounded session gets the first claim on the limit; once it takes it, captureMode_ is not
  // consulted. Otherwise dictation saves a segment and a conversation capture is stopped.
  if (deps_.bounded.takeCaptureLimit()) return;
  switch (captureMode_) {
    case VoiceCaptureMode::dictation:
      deps_.recovery.checkpointDictationSegment();
      return;
    case VoiceCaptureMode::conversation:
      stopCaptureForBoundary();
      return;
    case VoiceCaptureMode::none:
      return;
  }
}

void DictationController::handleCaptureRouteChange(const CaptureRouteChange& event) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (event.interrupted) {
    if (syntheticQARuns()) return deps_.syntheticQA->failSyntheticQA("audio_route_changed");
    return handleAudioRouteChange(true);
  }
  // Without a previous receipt there is nothing to match the surviving capture against, so the
  // change is handled as an interruption.
  if (!event.previousCaptureReceipt) return handleAudioRouteChange(true);
  const CaptureGenerationReceipt previous = *event.previousCaptureReceipt;
  const CaptureGenerationReceipt current = event.currentCaptureReceipt;

  const auto ingress = deps_.capturePCMIngress.resourceSnapshot();
  // An ingress without both generations is bound to no capture: there is nothing to re-bind, and
  // the event is dropped without a message.
  if (!ingress.captureGeneration || !ingress.ownerGeneration) return;
  const CaptureGenerationReceipt authorized{*ingress.captureGeneration, *ingress.ownerGeneration};
  const auto permitHolds = [this] {
    return activeCapturePrivacyPermit_ && deps_.privacyFence.acceptedEpoch(*activeCapturePrivacyPermit_).has_value();
  };
  // Three things must agree before the capture may go on: the engine still runs the receipt this
  // event names, the ingress was bound to the one before it, and the privacy permit is still
  // accepted. If a second route change has already moved the engine on, the first test fails.
  if (deps_.engine.currentCaptureReceipt() != current || authorized != previous || !permitHolds()) {
    return handleAudioRouteChange(true);
  }
  const bool recordingBound = deps_.bounded.recordingOwnsCaptureBuffer();
  // PCM queued under the old receipt belongs to the recording's current segment: it leaves before the re-bind.
  if (recordingBound) drainCapturePCMIngress();
  // Asked again after the drain, just before the new receipt is bound. A permit lost by then ends
  // the re-bind quietly, with no route error shown from here.
  if (!permitHolds()) return;
  if (!rebindCapturePCMIngressAfterRouteChange(previous, current, ingressCaptureBufferGeneration())) {
    return handleAudioRouteChange(true);
  }
  if (!recordingBound) {
    log("活跃 capture 已按 exact route receipt 续接 PCM ingress");
    return;
  }
  // The ingress now follows the new receipt, but the recording keeps a binding of its own that
  // must move too. If it refuses, the two would disagree about the owner, so the privacy boundary
  // closes the session.
  switch (deps_.bounded.rebindRecordingCapture(previous, current, *activeCapturePrivacyPermit_)) {
    case BoundedSessionNeighbour::RecordingRebind::binding:
      log("有界录音已按 exact route receipt 续接物理 capture");
      return;
    case BoundedSessionNeighbour::RecordingRebind::continuation:
      log("录音 checkpoint 续段已按 exact route receipt 重新绑定");
      return;
    case BoundedSessionNeighbour::RecordingRebind::refused:
      return handleAudioRouteChange(true);
  }
}

void DictationController::handleAudioRouteChange(bool interrupted) {
  if (!interrupted) return;
  // Read before the boundary is handled, because that handling may clear the very state asked
  // about. It decides whether the user is told to repeat the sentence or merely that the device
  // changed.
  const bool live = captureMode_ != VoiceCaptureMode::none || activeSessionTurn_.has_value() ||
                    deps_.bounded.conversationTurn().has_value() || deps_.bounded.recordingSessionActive();
  deps_.privacy.handlePrivacyBoundary(SessionArbiter::PrivacyReason::routeChanged);
  if (live) {
    show(AppState::error, "音频设备已切换；请重说这一句");
  } else {
    show(AppState::idle, "音频设备已切换；语音已待命");
  }
  deps_.interfaceState.scheduleIdle(kFailureIdleDelay);
}

}  // namespace roridud
