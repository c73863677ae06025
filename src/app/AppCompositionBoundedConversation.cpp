#include "app/AppCompositionParts.hpp"

#include "app/AppBoundedConversation.hpp"
#include "app/AppSpokenAnswers.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

// After the recording, whose faces it carries into dictation and the privacy boundary beside its own; before
// both. Its bridge comes with the owner.
void AppComposition::Parts::buildBoundedConversation() {
  boundedConversation = std::make_unique<AppBoundedConversation>(AppBoundedConversation::Dependencies{
      env.main,
      env.clock,
      env.interfaceState,
      *fence,
      *engine,
      [this] { return voice->isCapturing(); },
      captureBuffer,
      ingress,
      turnLedger,
      *ports.secureInput,
      speechOutput->dictation(),
      speechOutput->coordinator(),
      *boundedRecording,
      [this] { return env.config != nullptr; },
      [this] { voiceTurn.cancelPendingUnifiedVoiceTurn(std::nullopt); },
      *boundedSessions,
      log,
      [this] { reviewSurfaces.reevaluateMemoryReviewSurfaceAfterInteraction(); },
      [this] {
        if (spokenAnswers) spokenAnswers->revokeSemanticSpeech(SemanticResponseStreamRevocation::terminalError);
      },
      [this] {
        if (observerJourneys) observerJourneys->noteTurnCompleted();
      },
      productEvents});
}

// A voice turn's request to converse goes to the conversation; every other one on to the recording.
bool AppComposition::Parts::boundedSessionExists() {
  return (boundedConversation && boundedConversation->controller().turn().has_value()) ||
         (boundedRecording && boundedRecording->controller().sessionID().has_value());
}

void AppComposition::Parts::bindBoundedConversation() {
  boundedConversation->setSessionTransitions(boundedRecording.get(), &resultSlip());
  outcome->projection().setSessionTransitionProjection(boundedConversation.get());
  // The answer to a conversation's turn is bound to it, and its speech's first sample and end are the proof of
  // playback the bridge needs.
  auto conversation = boundedConversation->controllerShared();
  spokenAnswers->setBoundedConversation(conversation);
  SpeechCoordinator& coordinator = speechOutput->coordinator();
  coordinator.onFirstPlayedSample = [weak = std::weak_ptr(conversation)](const std::string& correlationID,
                                                                         std::uint64_t at) {
    if (auto controller = weak.lock()) controller->handleFirstSample(correlationID, at);
  };
  coordinator.onOutcome = [weak = std::weak_ptr(conversation), answers = std::move(coordinator.onOutcome)](
                              const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
    if (answers) answers(announcement, outcome);
    using Heard = BoundedConversationAppController::SpeechOutcome;
    const Heard heard = outcome == SpeechCoordinatorOutcome::spoken              ? Heard::spoken
                        : outcome == SpeechCoordinatorOutcome::deferred          ? Heard::deferred
                        : outcome == SpeechCoordinatorOutcome::deliveryUncertain ? Heard::deliveryUncertain
                        : outcome == SpeechCoordinatorOutcome::dropped           ? Heard::dropped
                                                                                 : Heard::failed;
    if (auto controller = weak.lock()) controller->handleSpeechOutcome(announcement.correlationID, heard);
  };
}

}  // namespace roridud
