#include "app/AppCompositionParts.hpp"

#include <cstdlib>

#include "agentvoice/AgentEventSpeech.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "screen/ScreenContextRepository.hpp"

namespace roridud {

// The coding agents' runtime, in the full modes once the owner's store is open. A failure leaves the program
// without it (dictation and its encrypted recovery go on); what an earlier process left unfinished is settled
// before anything can be dispatched.
void AppComposition::Parts::buildRuntimeEnvironment() {
  if (!env.fullProcessMode || !store || !identity) return;
  try {
    const char* home = std::getenv("HOME");
    auto made = AppRuntimeEnvironment::make(AppRuntimeEnvironment::Dependencies{
        env.main, env.clock, speechOutput->languages(), *identity, *store, contextHub,
        localGrammars->agentEvents(), [this] { return env.interfaceState.state(); },
        [this](AppState state, std::string detail) {
          env.interfaceState.set(state, detail.empty() ? std::nullopt : std::optional(std::move(detail)));
        },
        ports.makeAgentIsland, log, std::filesystem::path(home != nullptr ? home : ""),
        AppRuntimeEnvironment::defaultAgentsFolder(), env.config != nullptr ? env.config->codexPath : std::nullopt,
        // Heard once the output route is known and this process speaks for the user's agents: before either,
        // an announcement is settled unheard.
        [this](std::function<void()> then) {
          audioPolicy.whenRouteResolved([this, then = std::move(then)]() mutable {
            speechOutput->whenVoiceOwned(std::move(then));
          });
        },
        env.updateMenuTasks});
    made->launch();
    runtimeEnvironment = std::move(made);
    buildPromptReview();
  } catch (const std::exception& error) {
    log(AppRuntimeEnvironment::failureLine);
    log(std::string("本地 Agent runtime 错误：") + error.what());
  } catch (...) {
    log(AppRuntimeEnvironment::failureLine);
  }
}

// A spoken task is reviewed on the island and sent through the runtime; without an island it stays as text.
void AppComposition::Parts::buildPromptReview() {
  promptReview = std::make_unique<AppPromptReviewHost>(AppPromptReviewHost::Dependencies{
      env.main, env.clock, *runtimeEnvironment, *dictation, outcome->host(), *boundary, fence,
      [this] { return ports.secureInput->isSecureEventInputEnabled(); }, speechOutput->languages(),
      [this](AppState state, std::string detail) {
        env.interfaceState.set(state, detail.empty() ? std::nullopt : std::optional(std::move(detail)));
      },
      localGrammars->statusSpeech(), log,
      // The review host goes before the personalization it reaches (declared after it).
      [this](const std::string& mode, const std::string& raw, const std::string& final) {
        if (styleProfile) styleProfile->journalTurn(mode, raw, final);
      },
      [this](const PromptDraft& draft, const std::optional<std::string>& baseline, const std::string& edited) {
        if (promptEditLearning) promptEditLearning->learnFromPreviewEdit(draft, baseline, edited);
      },
      [this](PromptReviewHost& host, PromptReviewCoordinator& coordinator, PromptDraftEnrichment::Review review) {
        return makePromptDraftEnrichment(host, coordinator, std::move(review));
      },
      [this] { return env.config != nullptr && env.config->allowRemotePersonalContextEgress.value_or(false); },
      // Screen context is built before the runtime, and the quit lets the review host go first.
      [this] { return screenContext ? screenContext->promptCapture() : nullptr; },
      [this](const ScreenContextRef& reference) -> std::optional<ContextHit> {
        ScreenContextRepository* repository = screenContext ? screenContext->repository() : nullptr;
        if (repository == nullptr) return std::nullopt;
        return repository->resolveExact(reference);
      },
      syntheticQA.get(),
      [this] {
        if (observerJourneys) observerJourneys->notePromptReviewVisible();
      },
      productEvents, &localGrammars->announcements()});
  pendingReplies = std::make_unique<AppPendingInteractionReplies>(AppPendingInteractionReplies::Dependencies{
      promptReview->coordinator(), runtimeEnvironment->runtimeReading(), runtimeEnvironment->sessionRegistry(),
      runtimeEnvironment->identity().deviceID, [this] { return env.clock.wallNow(); }, log});
  // A screen lock, sleep or secure input withdraws the review's pending work, and so does dictation's abort of
  // the turn it belongs to.
  reviewSurfaces.setPromptReview(&promptReview->coordinator());
  privacyServices.setPromptReview(&promptReview->coordinator());
  // The session waits on a review shown on the island.
  voiceTurn.setPromptReview(&promptReview->coordinator());
  if (!promptReview->available()) return;
  outcome->projection().setTaskReviewPresentation([this](const PromptDraft& draft) {
    if (!promptReview || !dictation) return;
    dictation->dispatchSession(SessionArbiter::Event::promptReviewStarted());
    promptReview->reviewTaskProposal(draft);
  });
}

// Whether the runtime's durable record of a voice report says it was heard; false on any doubt.
bool AppComposition::Parts::runtimeDeliverySpoken(const std::string& deliveryID) const {
  if (!runtimeEnvironment) return false;
  try {
    return runtimeEnvironment->runtimeReading()
               .speechDelivery(StableRuntimeID<SpeechDeliveryIDScope>(deliveryID))
               .state == SpeechDeliveryState::spoken;
  } catch (...) {
    return false;
  }
}

}  // namespace roridud
