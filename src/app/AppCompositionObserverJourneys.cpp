// The observer driver's spoken journeys meet the composition here: the production paths they drive (the
// dictation key's entries, the voice engine's synthetic capture, the prompt review's Cancel, the bounded sessions'
// explicit stops) and the features' reports that move their probes on.
#include "app/AppCompositionParts.hpp"
#include "app/AppObserverSpokenJourneys.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "promptreview/view/PromptReviewControls.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"

namespace roridud {

namespace {

constexpr const char* kPreviewText = "你好，我是 Roridud。";

}  // namespace

// Every member reads the features when it runs, so the ports may be made before the owner's store opened.
AppObserverSpokenJourneys::Ports AppComposition::observerSpokenJourneyPorts() {
  // The closures below hold this reference and not a share of the parts, so the returned ports
  // must not be used after the composition is destroyed.
  Parts& p = *parts_;
  AppObserverSpokenJourneys::Ports ports;
  ports.captureModeIsNone = [&p] { return p.dictation->captureMode() == VoiceCaptureMode::none; };
  ports.captureModeIsDictation = [&p] { return p.dictation->captureMode() == VoiceCaptureMode::dictation; };
  ports.activeSessionTurn = [&p] { return p.dictation->activeSessionTurn(); };
  ports.engineCapturing = [&p] { return p.voice->isCapturing(); };
  ports.boundedConversationIdle = [&p] {
    return p.boundedConversation->controller().phase() == BoundedConversationBridgePhase::idle;
  };
  ports.boundedRecordingIdle = [&p] {
    return p.boundedRecording->controller().phase() == BoundedRecordingBridgePhase::idle;
  };
  // The phase alone is not enough: a conversation that is capturing but has no turn yet answers
  // false.
  ports.boundedConversationCapturingTurn = [&p] {
    auto& conversation = p.boundedConversation->controller();
    return conversation.phase() == BoundedConversationBridgePhase::capturing && conversation.turn().has_value();
  };
  ports.captureBlocked = [&p] { return p.boundary->anyCaptureBlocked(); };
  ports.secureEventInput = [&p] { return p.ports.secureInput->isSecureEventInputEnabled(); };
  ports.fencePermit = [&p] { return p.fence->currentPermit(); };
  ports.acceptsFnPrivacyPermit = [&p](PrivacyEffectPermit permit) {
    return p.dictation->acceptsFnPrivacyPermit(permit);
  };
  ports.armSyntheticCapture = [&p](Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                                   std::function<void(SyntheticCaptureReceipt)> completion) {
    p.voice->armSyntheticCapture(std::move(pcm16), chunkMilliseconds, realTimeFactor, std::move(completion));
  };
  ports.stageSyntheticCaptures = [&p](std::vector<StagedSyntheticCapturePlan> plans) {
    return p.voice->stageSyntheticCaptureQueue(std::move(plans));
  };
  ports.disarmSyntheticCapture = [&p] { p.voice->disarmSyntheticCapture(); };
  ports.clearStagedSyntheticCaptures = [&p] { p.voice->clearStagedSyntheticCaptures(); };
  ports.physicalCaptureDisabled = [&p] { return p.voice->physicalCaptureDisabled(); };
  // These two enter the controller directly and skip the key monitor's handlers, so
  // takesPresses(), the dictationKeyDown flag, the reopening of the store and the secure-input
  // watch play no part in a driven press.
  ports.fnDown = [&p](std::optional<PrivacyEffectPermit> permit) { p.dictation->fnDown(permit); };
  ports.fnUp = [&p](std::optional<PrivacyEffectPermit> permit, std::uint64_t committedAt, VoiceTurnCommitLane lane) {
    p.dictation->fnUp(permit, committedAt, lane);
  };
  ports.promptReviewHasEditableDraft = [&p] {
    PromptPreviewController* preview = p.promptReview ? p.promptReview->preview() : nullptr;
    return preview != nullptr && preview->hasEditableDraftForSignedObserverDriver();
  };
  ports.clickPromptReviewCancel = [&p] {
    PromptPreviewController* preview = p.promptReview ? p.promptReview->preview() : nullptr;
    // Without a review, or with one whose draft is not editable, nothing is clicked and the caller
    // learns so from the false.
    if (preview == nullptr || !preview->hasEditableDraftForSignedObserverDriver()) return false;
    // The click the user would make, bound to the review shown now: a review replaced meanwhile refuses it.
    PromptReviewActionButton* cancel = preview->cancelButton();
    PromptReviewActionGenerationGate& gate = *cancel->actionGenerationGate;
    // The gate's own value is set aside for the length of one click. If it held 6 while the review
    // shown is generation 7, the click runs under 7 and the gate returns to 6, so later clicks are
    // judged by what it held before.
    const auto remembered = gate.activeActionGeneration;
    gate.activeActionGeneration = preview->presentationGeneration();
    cancel->click();
    gate.activeActionGeneration = remembered;
    return true;
  };
  ports.stopBoundedConversation = [&p] {
    auto& conversation = p.boundedConversation->controller();
    // False means there was nothing to stop. A conversation out of idle but without a bridge falls
    // under this as well.
    if (conversation.phase() == BoundedConversationBridgePhase::idle || !conversation.hasBridge()) return false;
    // The explicit stop from the fn voice turn, its result consumed as every other of the conversation.
    conversation.applyPrivacyBoundary(std::nullopt, {});
    return true;
  };
  ports.stopBoundedRecording = [&p] {
    auto& recording = p.boundedRecording->controller();
    // Three things are needed for a stop: a phase other than idle, a configured recording and a
    // session ID. Lacking any of them, the call changes nothing and returns false.
    if (recording.phase() == BoundedRecordingBridgePhase::idle || !p.boundedRecording->configured() ||
        !recording.sessionID()) {
      return false;
    }
    recording.stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
    return true;
  };
  ports.stopCapture = [&p] { p.dictation->stopCaptureForBoundary(); };
  // Settles the given turn as aborted and discards the controller's answer, so the driver does not
  // learn here whether the turn was still open.
  ports.settleTurnAborted = [&p](const TurnReference& turn) {
    (void)p.dictation->settleSessionTurn(turn, DictationController::Outcome::aborted, true, std::nullopt);
  };
  ports.previewSelectedVoice = [&p] {
    // The voice selection is built with the store, so before that the request is dropped silently.
    if (p.voiceSelection) p.voiceSelection->previewSelectedVoice(kPreviewText, std::nullopt);
  };
  return ports;
}

void AppComposition::setObserverSpokenJourneys(AppObserverSpokenJourneys* journeys) {
  // The pointer is not owned. Listeners test it whenever they fire, so it may be set after they
  // are bound, and it has to be reset to null before the journeys object goes.
  parts_->observerJourneys = journeys;
}

}  // namespace roridud

namespace roridud {

void AppComposition::Parts::bindObserverJourneyEvents() {
  SpeechCoordinator& coordinator = speechOutput->coordinator();
  // Wraps whatever is installed at this point, so it belongs after bindBoundedConversation, whose
  // plain assignment would discard it. The journeys need not be set yet, since the pointer is read
  // at each sample.
  coordinator.onFirstPlayedSample = [this, next = std::move(coordinator.onFirstPlayedSample)](
                                        const std::string& correlationID, std::uint64_t hostTime) {
    // The earlier listeners run first, so by the time the journeys are told, the conversation's
    // controller has already handled the sample.
    if (next) next(correlationID, hostTime);
    if (observerJourneys) observerJourneys->noteRenderFirstSample();
  };
}

}  // namespace roridud
