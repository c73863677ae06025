#include "app/AppCompositionParts.hpp"

namespace roridud {

std::unique_ptr<AppSyntheticQA> AppComposition::Parts::makeSyntheticQA() {
  if (env.syntheticQACampaign == nullptr) return nullptr;
  return std::make_unique<AppSyntheticQA>(AppSyntheticQA::Dependencies{
      *env.syntheticQACampaign,
      [this](SyntheticQACampaign::FinishReceipt receipt, double delaySeconds) {
        if (env.terminateSyntheticQA) env.terminateSyntheticQA(receipt, delaySeconds);
      },
      [this] { revokeForSyntheticQAFinalization(); },
      [this] {
        if (const auto turn = dictation->activeSessionTurn()) {
          dictation->settleSessionTurn(*turn, DictationController::Outcome::aborted, true, std::nullopt);
        } else {
          dictation->stopCaptureForBoundary();
        }
      },
      [this] { return speechOutput->answerRequests(); },
      [this] { return speechOutput->phraseRequests(); },
      [this] { return speechOutput->coordinator().syntheticSpeechLaneIsFullyDrained(); }});
}

// The speech coordinator's callbacks reach the campaign after the features that were bound to them, so that what a
// finalization revokes has already been told of the event.
void AppComposition::Parts::bindSyntheticQASpeech() {
  AppSyntheticQA* qa = syntheticQA.get();
  if (qa == nullptr) return;
  SpeechCoordinator& coordinator = speechOutput->coordinator();
  coordinator.onQueueAttempt = [qa, next = std::move(coordinator.onQueueAttempt)](const std::string& correlationID) {
    if (next) next(correlationID);
    qa->speechQueueAttempt(correlationID);
  };
  coordinator.onFirstPlayedSample = [qa, next = std::move(coordinator.onFirstPlayedSample)](
                                        const std::string& correlationID, std::uint64_t hostTime) {
    if (next) next(correlationID, hostTime);
    qa->firstPlayedSample(correlationID);
  };
  coordinator.onOutcome = [qa, next = std::move(coordinator.onOutcome)](const SpeechAnnouncement& announcement,
                                                                        SpeechCoordinatorOutcome outcome) {
    if (next) next(announcement, outcome);
    qa->speechOutcome(announcement.correlationID, outcome);
  };
  coordinator.onPlaybackDrained = [qa, next = std::move(coordinator.onPlaybackDrained)] {
    if (next) next();
    qa->playbackDrained();
  };
}

// Once the campaign's end is claimed nothing of the turn may still happen: every projection authority, the early
// speech, the reviews, the pending speech permits and sealed write, the delivery lane's transaction, then the
// privacy fence (an effect racing this is refused by it) and all speech.
void AppComposition::Parts::revokeForSyntheticQAFinalization() {
  if (spokenAnswers) spokenAnswers->revokeSemanticSpeech(SemanticResponseStreamRevocation::cancelled);
  resultSurfaces->delivery().revokeAll();
  if (promptReview) promptReview->coordinator().revokePendingPromptWork(std::nullopt, true, false);
  if (reviewFlow) reviewFlow->cancelPendingTranscriptReview(false, std::string());
  responseVoices.revokeAll();
  outcome->writes().pendingSealedWriteInsertion.reset();
  lane->cancelActive();
  fence->revoke();
  speechOutput->coordinator().cancelAll();
}

AppSyntheticQA* AppComposition::syntheticQA() { return parts_->syntheticQA.get(); }

}  // namespace roridud
