#include "app/AppCompositionParts.hpp"

#include "app/AppBoundedConversation.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"

namespace roridud {

// Built before the privacy boundary and dictation, which hold its two faces; its bridge comes with the owner.
void AppComposition::Parts::buildBoundedRecording() {
  boundedSessions = std::make_unique<AppBoundedSessionGate>(
      ports.makePrivacyPill, [this] { return audioPolicy.responseModes().snapshot().mode; });
  boundedRecording = std::make_unique<AppBoundedRecording>(AppBoundedRecording::Dependencies{
      env.main,
      env.clock,
      env.interfaceState,
      *fence,
      *engine,
      [this] { return voice->isCapturing(); },
      captureBuffer,
      ingress,
      *ports.secureInput,
      speechOutput->dictation(),
      turnLedger,
      [this]() -> std::optional<std::string> {
        return ports.inputDeviceUID ? ports.inputDeviceUID() : std::nullopt;
      },
      *boundedSessions,
      log,
      [this] { reviewSurfaces.reevaluateMemoryReviewSurfaceAfterInteraction(); },
      [this] {
        if (!boundedConversation) return true;
        const BoundedConversationAppController& conversation = boundedConversation->controller();
        return conversation.phase() == BoundedConversationBridgePhase::idle && !conversation.turn();
      },
      [this] {
        if (observerJourneys) observerJourneys->noteTurnCompleted();
      },
      productEvents});
}

// A voice turn's request to record goes to the recording; every other session request to the spoken answers,
// which refuse it.
void AppComposition::Parts::bindBoundedRecording() {
  boundedRecording->setSessionTransitions(spokenAnswers.get(), &resultSlip());
  outcome->projection().setSessionTransitionProjection(boundedRecording.get());
}

}  // namespace roridud
