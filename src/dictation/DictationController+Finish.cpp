// The end of a dictation capture: the commit stops the microphone exactly and hands the turn to the final wait.

#include "base/async/Executor.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

void DictationController::finishDictation(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
  if (pendingManualCapture_ && pendingManualCapture_->kind == PendingManualCapture::Kind::dictation) {
    // The gesture ended while the microphone settled (a first start, a busy machine): what the microphone heard
    // once it opened is kept by the start, and the turn commits as soon as it runs. A microphone that never starts
    // says so.
    commitOnStart_ = CommitOnStart{committedAtNanoseconds, lane};
    log("{key} 结束手势时麦克风仍在准备：就绪后提交它录到的声音");
    show(AppState::preparing, "麦克风仍在准备…就绪后提交录到的声音");
    return;
  }
  commitOnStart_.reset();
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
