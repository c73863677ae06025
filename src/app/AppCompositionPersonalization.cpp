// What the application learns and keeps about the user's writing: the session hot-words, the turn journal with
// its style profile, and the learning from a reviewed prompt's edits. The prompt review host takes them from here.

#include "app/AppCompositionParts.hpp"

#include "gateway/TurnJournalStorage.hpp"
#include "promptreview/personalization/PromptDraftEnrichment.hpp"

#include <future>

namespace roridud {

void AppComposition::Parts::buildPersonalization() {
  // Every dictation request carries what correction learning promoted (48) and what it is still weighing (16).
  hotwords.learnFrom(
      [this] {
        return correctionLearning ? correctionLearning->promotedLexiconHotwords(CorrectionLearningEngine::promotedHotwordLimit)
                                  : std::vector<std::string>{};
      },
      [this] {
        return correctionLearning
                   ? correctionLearning->candidateLexiconHotwords(CorrectionLearningEngine::candidateHotwordLimit)
                   : std::vector<std::string>{};
      });
  styleProfile = StyleProfileJournal::make(StyleProfileJournal::Dependencies{
      env.main,
      env.clock,
      [this] { return syntheticQA != nullptr; },
      // The journal lives in the runtime owner's store; without a runtime there is none.
      [this]() -> std::shared_ptr<TurnJournal> {
        if (!runtimeEnvironment || !store || !identity) return nullptr;
        return std::make_shared<TurnJournal>(identity->ownerID, std::make_shared<SecureLocalStoreJournalStorage>(*store),
                                             env.clock);
      },
      [this] { return compositionClientConfig(env.config); },
      [this] { return env.config != nullptr && env.config->allowRemotePersonalContextEgress.value_or(false); },
      ports.http,
      [this] { return dictation->appNameAtStart(); },
      [this](AppState state, const std::string& detail) {
        env.interfaceState.set(state, detail.empty() ? std::nullopt : std::optional(detail));
      },
      log});
  promptEditLearning = std::make_unique<PromptEditLearning>(PromptEditLearning::Dependencies{
      env.clock,
      [this] { return syntheticQA != nullptr; },
      // Null until the owner's engine is open, and when it could not be.
      [this]() -> SpanReadbackCorrectionLearning* { return correctionDoor.get(); },
      [this] { return &insertionLedger; },
      hotwords,
      // Learned on main, where the tray lives.
      [this] {
        if (env.updateMenuPersonalization) env.updateMenuPersonalization();
      },
      log});
  buildSpanReadbackLearning();
  outcome->host().onFidelityWrite = [this](const TurnFinalResult& result, const SealedWritePendingDictation& pending) {
    styleProfile->journalTurn("dictation", result.rawText, result.finalText);
    correctionReadbacks.post([this, result, turn = pending.turn] {
      if (!spanReadback) return;
      PendingDictation dictated;
      dictated.turn = turn;
      spanReadback->mineInUtteranceSelfCorrections(result, dictated, VoiceTurnWriteMutationSource::fidelityArtifact);
      spanReadback->scheduleSpanReadback(result.resultID, VoiceTurnWriteMutationSource::fidelityArtifact);
    });
  };
}

void AppComposition::Parts::buildSpanReadbackLearning() {
  const auto toMain = [this](auto job) { env.main.post(weakFactory.weakPtr().bind(std::move(job))); };
  spanReadback = std::make_unique<SpanReadbackLearning>(SpanReadbackLearning::Dependencies{
      env.clock,
      correctionReadbacks,
      [this]() -> SpanReadbackCorrectionLearning* { return correctionDoorForReadbacks.load(); },
      [this]() -> AnchoredInsertionLedger* { return &insertionLedger; },
      outcome->recentDeliveries(),
      [this](const TargetFingerprint& target) -> std::optional<SpanReadbackObservation> {
        auto read = spanInspector.readback(target);
        if (!read) {
          log("上屏编辑回读：输入目标当前无法安全回读");
          return std::nullopt;
        }
        return SpanReadbackObservation{std::move(read->descriptor), std::move(read->value)};
      },
      [this] { return syntheticQA != nullptr; },
      [this] {
        const bool idle = captureIdleFromWorker();
        if (!idle) log("上屏编辑回读：正在录音，本次定时回读跳过");
        return idle;
      },
      // Session hot-words are main's.
      [toMain](const std::string& word) { toMain([word](Parts& self) { self.hotwords.noteSessionCorrectionHotword(word); }); },
      // Learned on the read-back queue; the tray is main's.
      [this, toMain] {
        toMain([](Parts& self) {
          if (self.env.updateMenuPersonalization) self.env.updateMenuPersonalization();
        });
      },
      log});
  // A press reads the latest dictation back too, until a read-back mined its edits.
  voiceTurn.readBackLatestSpan = [this] { readBackLatestDictation(); };
}

void AppComposition::Parts::readBackLatestDictation() {
  const auto latest = outcome->recentDeliveries().latestFidelityAnchored(env.clock.wallNow());
  if (!latest) return;
  correctionReadbacks.post([this, resultID = latest->resultID] {
    if (spanReadback) spanReadback->runSpanReadback(resultID, "fn");
  });
}

bool AppComposition::Parts::captureIdleFromWorker() {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> idle = answer->get_future();
  env.main.post(weakFactory.weakPtr().bind([answer](Parts& self) {
    answer->set_value(self.dictation && self.dictation->captureMode() == VoiceCaptureMode::none);
  }));
  return idle.wait_for(std::chrono::milliseconds(400)) == std::future_status::ready && idle.get();
}

SessionCorrectionHotwords& AppComposition::sessionHotwords() { return parts_->hotwords; }
CorrectionLearningEngine* AppComposition::correctionLearning() { return parts_->correctionLearning.get(); }
StyleProfileJournal& AppComposition::styleProfile() { return *parts_->styleProfile; }
PromptEditLearning& AppComposition::promptEditLearning() { return *parts_->promptEditLearning; }
AppOutcomeProjectionHost& AppComposition::outcomeHost() { return parts_->outcome->host(); }

std::shared_ptr<PromptDraftEnrichment> AppComposition::makePromptDraftEnrichment(
    PromptReviewHost& host, PromptReviewCoordinator& coordinator, PromptDraftEnrichment::Review review) {
  return parts_->makePromptDraftEnrichment(host, coordinator, std::move(review));
}

std::shared_ptr<PromptDraftEnrichment> AppComposition::Parts::makePromptDraftEnrichment(
    PromptReviewHost& host, PromptReviewCoordinator& coordinator, PromptDraftEnrichment::Review review) {
  return PromptDraftEnrichment::make(PromptDraftEnrichment::Dependencies{
      env.main, host, coordinator, [this] { return compositionClientConfig(env.config); }, ports.http,
      [weak = std::weak_ptr(styleProfile)](std::size_t limit) {
        const auto journal = weak.lock();
        return journal ? journal->styleProfileContextLines(limit) : std::vector<std::string>{};
      },
      std::move(review), log});
}

}  // namespace roridud
