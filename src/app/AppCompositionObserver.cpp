#include "app/AppCompositionParts.hpp"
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
        if (!speechOutput) return false;
        const SpeechCoordinator& speech = speechOutput->coordinator();
        return !speech.active() && speech.queue().empty() && speech.scheduledRetryCount() == 0 &&
               !speech.actualSpeechOutputActive();
      }});
}

AppObserverProductEvents* AppComposition::observerProductEvents() { return parts_->observerEvents.get(); }

}  // namespace roridud
