#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/SyntheticCapture.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "shell/AppState.hpp"
#include "unifiedturn/SyntheticQAProjections.hpp"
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
//
// It also drives the one turn (AppSyntheticQADriver.cpp): once the start delay has passed and the fixed phrases
// are ready, a synthetic press through the dictation key's own entry, the fixture fed by the voice engine's
// synthetic capture at the chunk path, and a release on the intent lane once it is fed; from there the program's
// own dictation, gateway, voice turn and delivery run. And it holds the last step of every road
// (AppSyntheticQAProjections.cpp): a render-only projection with the turn's one staged receipt.
// Threading: main executor only; the providers' counters are read under their own locks, the capture's completion
// comes back on main.
class AppSyntheticQA final : public QACampaignNeighbour,
                             public SyntheticQAReporting,
                             public SyntheticQATranscriptReviewHooks,
                             public UnifiedVoiceTurnSyntheticQA,
                             public SyntheticQAProjections {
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
    // What the turn driver reads and presses.
    struct Driver {
      Executor* main = nullptr;
      Clock* clock = nullptr;
      std::function<bool()> configured;
      // The fixed phrases of agent entry are ready, and nothing of them is being rendered or waits to be.
      std::function<bool()> fixedSpeechReady;
      std::function<bool()> fixedSpeechPrewarmIdle;
      std::function<void()> prewarmAgentEntry;
      // The agent runtime or its output observer exists; the voice lease or the delegated voice monitor runs.
      std::function<bool()> ownerRuntimeExists;
      std::function<bool()> externalVoiceSurfaceStarted;
      // Arms the voice engine's next capture with the fixture; throws when the engine refuses the plan.
      std::function<void(const Bytes& pcm, int chunkMilliseconds, double realTimeFactor,
                         std::function<void(SyntheticCaptureReceipt)> completion)>
          armCapture;
      std::function<bool()> engineCapturing;
      std::function<void()> disarmCapture;
      // The privacy fence's permit now, none while it is blocked.
      std::function<std::optional<PrivacyEffectPermit>()> fnPermit;
      // The dictation key's own entries.
      std::function<void(std::optional<PrivacyEffectPermit>)> fnDown;
      std::function<void(std::optional<PrivacyEffectPermit>, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane)>
          fnUp;
      // Dictation's capture mode is `dictation`; and, beside it, a dictation capture is pending or its turn runs.
      std::function<bool()> dictationCapturing;
      std::function<bool()> dictationStarted;
      // Why the press started no dictation ("fn_start_rejected_…").
      std::function<std::string()> fnStartRejectionCode;
    } driver = {};
    // What the render-only projections use.
    struct Projection {
      std::function<ResponseModeSnapshot()> responseMode;
      std::function<ResponseEnvironment()> environment;
      std::function<ResponseDeliveryDispatchResult(const ResponseEnvelope&, const ResponseDeliveryPlan&,
                                                   ResponseDeliveryInvocation)>
          deliver;
      // The live-performance sample of a reply correlation dropped.
      std::function<void(const std::string& correlationID)> cancelSample;
      std::function<void(const TurnReference&)> cancelLedgerTurn;
      std::function<void(AppState, std::optional<std::string>)> setState;
      // Settles the turn once, the session arbiter told.
      std::function<void(const TurnReference&, bool delivered)> settleTurn;
      // Marks the trace's explicit-visibility stage.
      std::function<void(const std::string& correlationID)> markResultSlipVisible;
      // The task review: the turn's pending dictation dropped and the session arbiter told a prompt review began;
      // then the draft shown cancel-only on the Agent Island, its decision (`send` or not) reported once, and
      // 0.15 s later whether it was seen composited, which cancels it through its Cancel button. False when no
      // island can be shown.
      std::function<void()> beginPromptReview;
      std::function<bool(const PromptDraft&, std::function<void(bool send)> decision,
                         std::function<void(bool visible)> observation)>
          showTaskReview;
      std::function<std::optional<TurnReference>()> activeSessionTurn;
    } projection = {};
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

  // ---- The turn driver ----
  // Schedules the start `startDelaySeconds` after now; once.
  void scheduleStart();
  // The start, and its retry every 0.1 s while the fixed phrases are not ready (at most 20 s).
  void startTurn();
  // The synthetic capture was fed: the release on the intent lane.
  void finishAudio(SyntheticCaptureReceipt receipt);
  [[nodiscard]] bool started() const { return startScheduled_; }

  // The result slip became explicitly visible.
  void resultSlipVisible(const ResultSlipExplicitVisibilityBoundary& boundary);

  // ---- SyntheticQAProjections ----
  bool stageSyntheticQAProjection(const ResponseEnvelope& envelope, Surface surface) override;
  void completeSyntheticQAProjection() override;
  void reopenSyntheticQAResult(const ResponseEnvelope& envelope) override;
  [[nodiscard]] std::optional<std::uint64_t> syntheticEndOfSpeechNanoseconds() const override { return endOfSpeech_; }
  void projectSyntheticTaskReview(const VoiceTurnTaskReview& review, const TurnFinalResult& sourceResult,
                                  const TurnReference& expected, std::uint64_t privacyEpoch) override;
  void projectSyntheticSessionTransition(const VoiceTurnSessionTransition& transition,
                                         const TurnFinalResult& sourceResult, const TurnReference& expected) override;
  void projectSyntheticControlReceipt(const HostControlReceipt& receipt, const TurnFinalResult& sourceResult,
                                      const TurnReference& expected) override;
  // Whether a receipt is staged and waits for its completion.
  [[nodiscard]] bool projectionStaged() const { return staged_.has_value(); }

  // The speech coordinator's callbacks.
  void speechQueueAttempt(const std::string& correlationID);
  void firstPlayedSample(const std::string& correlationID);
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome);
  void playbackDrained();

  // ---- QACampaignNeighbour ----
  [[nodiscard]] bool syntheticQAActive() const override { return true; }
  void expectSyntheticTurn(const std::string& turnID) override { d_.campaign.noteExpectedTurn(turnID); }
  void failSyntheticQA(const std::string& code) override { fail(code); }

  // ---- SyntheticQAReporting (durability) and UnifiedVoiceTurnSyntheticQA ----
  [[nodiscard]] bool running() const override { return true; }
  void failSyntheticQA(std::string_view code) override { fail(code); }  // also SyntheticQAProjections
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

  // The envelope and plan of a render-only projection, recorded on the campaign; none when it failed the campaign.
  struct Sealed {
    ResponseEnvelope envelope;
    ResponseDeliveryPlan plan;
  };
  std::optional<Sealed> sealAndPlan(std::string_view responseIDPrefix, const std::string& canonicalText,
                                    ResponseOutcome outcome, ResponseDeliveryHint deliveryHint,
                                    ResponseContentShape contentShape, ResponseSurfaceOverride surfaceOverride,
                                    const TurnReference& expected);
  bool stage(const ResponseEnvelope& envelope, SyntheticQAExpectedSurface surface, bool cancelled);
  // Delivers a render-only projection and settles its turn delivered; false (the campaign failed with
  // `rejectionCode`) when the delivery coordinator refuses it.
  bool deliverAndSettle(const Sealed& sealed, std::string_view rejectionCode, const char* detail,
                        const TurnReference& expected);
  void dropStaged();

  Dependencies d_;
  bool finalizing_ = false;
  bool startScheduled_ = false;
  TimerHandle startTimer_;
  TimerHandle fixedSpeechWaitTimer_;
  TimerHandle campaignTimeout_;
  std::optional<std::uint64_t> fixedSpeechWaitStartedAt_;
  std::optional<std::uint64_t> endOfSpeech_;
  std::optional<SyntheticQAProjectionReceipt> staged_;
  // The synthetic task review was seen on screen.
  bool taskReviewComposited_ = false;
  // Gone with this object: a timer or a capture completion that fires later finds it and does nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace roridud
