/*
 * Adapts the voice engine to the audio interface that dictation uses. Calls go straight to the
 * engine; stop receipts and start results are converted to dictation's own types on the way back,
 * while capture generation receipts pass through unchanged. Engine events take a separate path to
 * the controller, which opens once bindCaptureEvents has run.
 */
#include "dictation/VoiceEngineDictationAudio.hpp"

#include "audio/VoiceEngine.hpp"
#include "dictation/DictationController.hpp"

namespace roridud {

namespace {

DictationAudioEngine::CaptureStopReceipt dictationStopReceipt(const VoiceEngine::CaptureStopReceipt& receipt) {
  DictationAudioEngine::CaptureStopReceipt out;
  // Any readiness other than complete becomes incompleteRecovery, so a readiness added to the
  // engine later would not pass as a complete capture.
  out.readiness = receipt.readiness == VoiceEngine::CaptureSealReadiness::complete
                      ? DictationAudioEngine::CaptureStopReceipt::Readiness::complete
                      : DictationAudioEngine::CaptureStopReceipt::Readiness::incompleteRecovery;
  out.retiredCaptureReceipt = receipt.retiredCaptureReceipt;
  out.stoppedAndDrainedAtMonotonicNanoseconds = receipt.stoppedAndDrainedAtMonotonicNanoseconds;
  return out;
}

DictationAudioEngine::CaptureStartResult dictationStartResult(const VoiceEngine::CaptureStartResult& result) {
  using Kind = VoiceEngine::CaptureStartFailure::Kind;
  using Failure = DictationAudioEngine::CaptureStartFailure;
  // The absence of a failure is what marks success; the flag for an adopted existing capture
  // travels only on this path.
  if (!result.failure) return DictationAudioEngine::CaptureStartResult::started(result.adoptedExistingCapture);
  // Stays in force if the kind matches no case below, so such a failure is still reported as a
  // failure.
  Failure failure = Failure::backend;
  switch (result.failure->kind) {
    case Kind::backend:
      failure = Failure::backend;
      break;
    case Kind::busy:
      failure = Failure::busy;
      break;
    case Kind::restartRequired:
      failure = Failure::restartRequired;
      break;
    case Kind::timedOut:
      failure = Failure::timedOut;
      break;
    case Kind::cancelled:
      failure = Failure::cancelled;
      break;
    case Kind::admissionFence:
      failure = Failure::admissionFence;
      break;
  }
  return DictationAudioEngine::CaptureStartResult::failed(failure, result.failure->reason);
}

}  // namespace

VoiceEngineDictationAudio::VoiceEngineDictationAudio(std::shared_ptr<VoiceEngine> engine,
                                                     std::function<bool()> playbackIdle)
    : engine_(std::move(engine)), playbackIdle_(std::move(playbackIdle)) {}

void VoiceEngineDictationAudio::startCaptureAsync(std::function<void(CaptureStartResult)> completion) {
  // The closure owns the completion and does not capture this adapter, so the result can still be
  // delivered after the adapter is gone.
  engine_->startCaptureAsync([completion = std::move(completion)](const VoiceEngine::CaptureStartResult& result) {
    completion(dictationStartResult(result));
  });
}

DictationAudioEngine::CaptureStopReceipt VoiceEngineDictationAudio::stopCapture() {
  return dictationStopReceipt(engine_->stopCapture());
}

void VoiceEngineDictationAudio::stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner,
                                                 std::function<void(CaptureStopReceipt)> completion) {
  // The expected owner is handed on as given; any comparison with the running capture is left to
  // the engine.
  engine_->stopCaptureAsync(expectedOwner,
                            [completion = std::move(completion)](const VoiceEngine::CaptureStopReceipt& receipt) {
                              completion(dictationStopReceipt(receipt));
                            });
}

bool VoiceEngineDictationAudio::cancelCapturePreparation() { return engine_->cancelCapturePreparation(); }

std::optional<CaptureGenerationReceipt> VoiceEngineDictationAudio::adoptCaptureSessionForNewTurn(
    std::function<bool(CaptureGenerationReceipt)> beforeCheckpointFlush) {
  return engine_->adoptCaptureSessionForNewTurn(beforeCheckpointFlush);
}

std::optional<CaptureGenerationReceipt> VoiceEngineDictationAudio::currentCaptureReceipt() const {
  return engine_->currentCaptureReceipt();
}

// The unset case is tested first because calling an empty std::function throws.
bool VoiceEngineDictationAudio::playbackIdle() const { return !playbackIdle_ || playbackIdle_(); }

// Assigns all three engine handlers, so binding another controller redirects every one of them.
// The engine must outlive neither the controller nor this adapter for the handlers to work: they
// hold just a weak pointer and drop events once the controller is gone.
void VoiceEngineDictationAudio::bindCaptureEvents(DictationController& controller) {
  engine_->onCaptureRouteChanged = [weak = controller.weakPtr()](const VoiceEngine::CaptureRouteChangeEvent& event) {
    if (DictationController* self = weak.get()) {
      // The braces fill the event by position: the interruption flag, then the previous receipt,
      // then the current one. Swapping the receipts could go unnoticed by the compiler.
      self->handleCaptureRouteChange(
          {event.interrupted, event.previousCaptureReceipt, event.currentCaptureReceipt});
    }
  };
  engine_->onCaptureDied = [weak = controller.weakPtr()](const std::string& reason, CaptureGenerationReceipt receipt) {
    if (DictationController* self = weak.get()) self->captureDiedCallback(reason, receipt);
  };
  engine_->onCaptureLimitReached = [weak = controller.weakPtr()](CaptureGenerationReceipt receipt) {
    if (DictationController* self = weak.get()) self->captureLimitCallback(receipt);
  };
}

}  // namespace roridud
