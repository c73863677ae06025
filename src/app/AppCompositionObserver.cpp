/*
 * Turns what the features do into the observer campaign's product events, and only when the
 * environment names a campaign. The event object is made while Parts is still being initialised,
 * so its callbacks read the audio policy and speech output later, when called. The binding
 * functions wrap listeners that are already installed and pass each call on, which makes the order
 * of binding matter.
 */
#include "app/AppCompositionParts.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

std::unique_ptr<AppObserverProductEvents> AppComposition::Parts::makeObserverProductEvents() {
  if (env.signedObserverCampaign == nullptr) return nullptr;
  return std::make_unique<AppObserverProductEvents>(AppObserverProductEvents::Dependencies{
      *env.signedObserverCampaign,
      [this] {
        if (env.terminateSignedObserver) env.terminateSignedObserver();
      },
      [this]() -> std::optional<ResponseMode> { return audioPolicy.responseModes().snapshot().mode; },
      [this] {
        // Before the speech output exists the answer is false, so an unbuilt output is not taken
        // for a silent one. A scheduled retry also counts as speech, although nothing is active or
        // queued at that moment.
        if (!speechOutput) return false;
        const SpeechCoordinator& speech = speechOutput->coordinator();
        return !speech.active() && speech.queue().empty() && speech.scheduledRetryCount() == 0 &&
               !speech.actualSpeechOutputActive();
      },
      env.signedObserverCaptureIsSynthetic});
}

std::function<void(const TextDeliveryLaneOutcome&)> AppComposition::Parts::observerTextOutcome() {
  // An empty function, which throws if called; whoever receives it has to test it first.
  if (!observerEvents) return {};
  return [events = observerEvents.get()](const TextDeliveryLaneOutcome& outcome) {
    events->recordSignedAppObserverV2TextOutcome(outcome);
  };
}

void AppComposition::Parts::bindObserverSpeech() {
  if (!observerEvents) return;
  SpeechCoordinator& coordinator = speechOutput->coordinator();
  // Takes over the listener installed so far and calls it after recording. bindBoundedConversation
  // assigns this callback outright, so it must run before this, or the wrapper would be lost.
  coordinator.onFirstPlayedSample = [events = productEvents, next = std::move(coordinator.onFirstPlayedSample)](
                                        const std::string& correlationID, std::uint64_t at) {
    SignedAppObserverV2Attributes rendered;
    rendered.success = true;
    events.record(SignedAppObserverV2EventName::renderFirstNonzero, SignedAppObserverV2SourceClass::render, rendered);
    if (next) next(correlationID, at);
  };
}

void AppComposition::Parts::bindObserverResultSlip() {
  if (!observerEvents) return;
  ResultSlipController& slip = resultSurfaces->slip();
  // The earlier listener is moved into the closure before the assignment replaces it, so it still
  // hears of the slip after the event is recorded.
  slip.onVisible = [events = observerEvents.get(), next = std::move(slip.onVisible)](
                       const ResultSlipExplicitVisibilityBoundary& boundary) {
    events->recordVisibleResultSlip();
    if (next) next(boundary);
  };
}

AppObserverProductEvents* AppComposition::observerProductEvents() { return parts_->observerEvents.get(); }

}  // namespace roridud
