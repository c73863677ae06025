#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/QACampaignNeighbour.hpp"
#include "durability/SyntheticQAReporting.hpp"
#include "durability/SyntheticQATranscriptReviewHooks.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "speech/tts/FishAudioStreamer.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

// The process's synthetic voice-turn QA campaign as the composition's features meet it: one object in place of
// the "none active" QA neighbour, answering dictation, durability, the transcript review, the voice turn and its
// projections, the prompt review, the status menu and the speech coordinator's callbacks. It forwards each report
// to the campaign's hooks, reacts to the speech outcomes as the campaign's caller must, checks the text-to-speech
// providers' receipts, and ends the campaign once: the first failure code, or the observations once complete,
// claims finalization, revokes what the turn still holds, writes the result and has the process terminated.
// Threading: main executor only; the providers' counters are read under their own locks.
class AppSyntheticQA final : public QACampaignNeighbour,
                             public SyntheticQAReporting,
                             public SyntheticQATranscriptReviewHooks,
                             public UnifiedVoiceTurnSyntheticQA {
 public:
  using FinishReceipt = SyntheticQACampaign::FinishReceipt;
  static constexpr double kFinishedTerminationDelaySeconds = 0.75;
  static constexpr double kFailedTerminationDelaySeconds = 0.25;

  struct Dependencies {
    SyntheticQACampaign& campaign;
    // The process ends: at once with status 74 when the receipt says the result was not written, otherwise
    // `delaySeconds` later through the application's termination.
    std::function<void(FinishReceipt receipt, double delaySeconds)> terminate;
    // Once finalization is claimed: revokes every projection, review, speech and delivery the turn still holds
    // and blocks the privacy fence, so that an effect still in flight is refused.
    std::function<void()> revokeForFinalization;
    // A failure lets go of the turn: the active session turn settled aborted (the session arbiter told), or
    // without one the capture stopped.
    std::function<void()> abandonTurn;
    // The reply client's and the fixed-phrase client's request counters, each read under its own lock.
    std::function<FishProviderRequestLifecycle::Counts()> answerRequests;
    std::function<FishProviderRequestLifecycle::Counts()> phraseRequests;
    // The speech coordinator's synthetic lane holds nothing any more (queued, active, retried, watched, loading).
    std::function<bool()> speechLaneFullyDrained;
  };

  explicit AppSyntheticQA(Dependencies dependencies) : d_(std::move(dependencies)) {}
  AppSyntheticQA(const AppSyntheticQA&) = delete;
  AppSyntheticQA& operator=(const AppSyntheticQA&) = delete;

  [[nodiscard]] SyntheticQACampaign& campaign() { return d_.campaign; }
  [[nodiscard]] bool finalizing() const { return finalizing_; }

  // Ends the campaign with `code`, once; a code after the first is dropped.
  void fail(std::string_view code);
  // Ends the campaign with the verdict once its observations are complete.
  void maybeFinish();
  // The effect's raw name ("screenCapture", ...) counted, then the campaign failed with `code`: what every
  // production path that would cause a prohibited effect does instead.
  void refuseProhibitedEffect(std::string_view effect, std::string_view code);

  // The text-to-speech providers' counters before the turn; "provider_baseline_invalid" when they are not idle.
  void noteProviderBaseline();
  // Their receipts once speech is over: every request of the turn settled, none of the fixed phrases', and one at
  // least of the reply's when it was to be spoken.
  void noteProviderFinal();
  // Both clients idle and the coordinator's synthetic lane drained.
  [[nodiscard]] bool speechSurfacesDrained() const;

  // The speech coordinator's callbacks.
  void speechQueueAttempt(const std::string& correlationID);
  void firstPlayedSample(const std::string& correlationID);
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome);
  void playbackDrained();

  // ---- QACampaignNeighbour ----
  [[nodiscard]] bool syntheticQAActive() const override { return true; }
  void expectSyntheticTurn(const std::string& turnID) override { d_.campaign.noteExpectedTurn(turnID); }
  void failSyntheticQA(const std::string& code) override { fail(code); }
  // The observer's events: no observer campaign runs beside a synthetic one.
  void recordProductEvent(const std::string& /*name*/,
                          const std::map<std::string, std::string>& /*attributes*/) override {}

  // ---- SyntheticQAReporting (durability) and UnifiedVoiceTurnSyntheticQA ----
  [[nodiscard]] bool running() const override { return true; }
  void failSyntheticQA(std::string_view code) override { fail(code); }
  void noteASRFinal(const TurnFinalResult& result, std::string_view admission) override {
    d_.campaign.noteASRFinal(result, admission);
  }

  // ---- SyntheticQATranscriptReviewHooks ----
  [[nodiscard]] std::optional<AgentLoopTranscriptSource> uniqueTranscriptReviewSource(
      const TurnFinalResult& result) override {
    return d_.campaign.uniqueTranscriptReviewSource(result);
  }
  [[nodiscard]] bool noteTranscriptReviewSelection(const TurnFinalResult& result,
                                                   const ASRTranscriptReviewCandidate& candidate) override {
    return d_.campaign.noteTranscriptReviewSelection(result, candidate);
  }
  [[nodiscard]] bool isFinalizing() const override { return finalizing_; }

  // ---- UnifiedVoiceTurnSyntheticQA ----
  [[nodiscard]] double transcriptConfidence() const override { return d_.campaign.action.transcriptConfidence; }
  [[nodiscard]] bool writeEffectAmbiguous() const override { return d_.campaign.action.writeEffectAmbiguous; }
  void noteAuthoritativeTranscript(std::string_view text) override { d_.campaign.noteAuthoritativeTranscript(text); }
  void noteOrchestratorTerminal(const VoiceTurnTerminalOutcome& outcome) override {
    d_.campaign.noteOrchestratorTerminal(outcome);
  }
  void noteSealedEnvelope(const ResponseEnvelope& envelope) override { d_.campaign.noteSealedEnvelope(envelope); }
  void noteReplyPolicy(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) override {
    d_.campaign.noteReplyPolicy(envelope, plan);
  }
  void noteSemanticSpeechProjection(std::string_view correlationID) override {
    d_.campaign.noteSemanticSpeechProjection(correlationID);
  }
  void noteProhibitedEffect(std::string_view effect) override;

 private:
  // The one gate in front of every finish: true once per process.
  bool claimFinalization();
  void terminate(FinishReceipt receipt, double delaySeconds);

  Dependencies d_;
  bool finalizing_ = false;
};

}  // namespace roridud
