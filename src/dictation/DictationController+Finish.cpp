// The end of a dictation capture: the commit stops the microphone exactly and hands the turn to the final wait.

#include "base/async/Executor.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

void DictationController::finishDictation(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
  if (cancelPendingManualCapturePreparation(PendingManualCapture::Kind::dictation, "太短或麦克风未就绪；本轮已取消")) {
    // The microphone never started: nothing was captured and no turn exists yet.
    return abortFailedSessionEffect(TurnMode::dictate);
  }
  if (!activeSessionTurn_) {
    show(AppState::error, "Turn 身份丢失；本轮已收口");
    return abortFailedSessionEffect(TurnMode::dictate);
  }
  deps_.recovery.recordDurableFinalCommit(committedAtNanoseconds, lane);
  captureMode_ = VoiceCaptureMode::none;
  captureLimitTimer_.stop();
  dictateStartTimer_.stop();
  show(AppState::processing, "正在安全关闭麦克风…");
  recordCaptureEvent(SignedAppObserverV2EventName::captureAdmissionClosed);

  const TurnReference turn = *activeSessionTurn_;
  auto weak = weakFactory_.weakPtr();
  deps_.engine.stopCaptureAsync(
      std::nullopt, [weak, turn, committedAtNanoseconds, lane, &main = deps_.main](CaptureStopReceipt receipt) {
        main.post(weak.bind([turn, committedAtNanoseconds, lane, receipt](DictationController& self) {
          if (receipt.readiness == CaptureStopReceipt::Readiness::complete &&
              receipt.stoppedAndDrainedAtMonotonicNanoseconds) {
            self.recordCaptureEvent(SignedAppObserverV2EventName::captureGraphRetired);
            self.recordCaptureEvent(SignedAppObserverV2EventName::captureCallbacksDrained);
          }
          self.finishDictationAfterCaptureStop(turn, receipt, committedAtNanoseconds, lane);
        }));
      });
}

std::optional<CapturedAudioSnapshot> DictationController::finishCapturedAudio() {
  if (!captureAudioGeneration_) return std::nullopt;
  auto snapshot = deps_.captureAudioBuffer.finish(*captureAudioGeneration_);
  if (!snapshot) return std::nullopt;
  captureAudioGeneration_.reset();
  utterance_ = snapshot->pcm16;
  return snapshot;
}

}  // namespace roridud
