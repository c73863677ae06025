/*
 * Supplies the controller tests with one application double, a standard final result and a fixture
 * that owns everything a controller depends on. The controller reads the double's public fields
 * through its query methods, and its effects come back as strings in `calls`, `logs` and
 * `grammarsTried` or as results in `projected`. The fixture passes that double for several
 * interfaces at once, so effects from different interfaces share one order. Work queued on the two
 * executors moves when settle() drains them, and a transport has to be set with answerWith() or by
 * hand before a turn can reach one.
 */
#pragma once

// One recording double for every interface the unified voice turn reaches the application through, and a
// fixture that runs the controller on manual executors and a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "voiceturn/VoiceTurnRunTestSupport.hpp"

namespace roridud::unified_turn_test {

using voice_turn_test::RecordingSession;
using voice_turn_test::ScriptedTransport;
using voice_turn_test::Step;

// parse() returns an optional that is dereferenced during static initialisation, so the literal
// must stay a valid UUID. `inline` lets several test sources include the header and share one
// object.
inline const Uuid kTurnUUID = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
inline const TurnReference kTurn{kTurnUUID, 2, TurnMode::dictate};

// The application as the turn sees it: state the test sets, and every effect written down in order.
class RecordingApplication final : public UnifiedVoiceTurnHost,
                                   public UnifiedVoiceTurnReviewSurfaces,
                                   public UnifiedVoiceTurnOutcomeProjecting,
                                   public UnifiedVoiceTurnLocalGrammars,
                                   public UnifiedVoiceTurnSyntheticQA,
                                   public UnifiedVoiceTurnResponseAuthorities {
 public:
  // The defaults describe a turn that passes admission: an intent dictation and a session turn
  // that both name kTurn, and a permit the fence has just issued. A test then breaks one of them.
  // The fence is held by reference and has to outlive this object.
  explicit RecordingApplication(PrivacyEffectFence& fence) : fence_(fence) {
    pending = PendingDictation{{}, "Editor", kTurn, 1'000'000'000'000, VoiceTurnCommitLane::intent, false, std::nullopt};
    sessionTurn = kTurn;
    permit = fence_.currentPermit();
  }

  // ---- host ----
  const std::optional<PendingDictation>& pendingDictation() const override { return pending; }
  bool pendingDictationHasTarget() const override { return hasTarget; }
  std::optional<TurnReference> activeSessionTurn() const override { return sessionTurn; }
  // One flag answers both ledger questions, so a test cannot make the ledger stale and still allow
  // a fallback.
  bool turnLedgerIsCurrent(const TurnReference&) const override { return ledgerCurrent; }
  bool turnLedgerCanFallback(const TurnReference&) const override { return ledgerCurrent; }
  bool dictationContinuationArmed() const override { return continuationArmed; }
  bool captureBlocked() const override { return blocked; }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return permit; }
  std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const override { return token; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit p, const std::optional<TurnReference>& turn) const override {
    // The permit must be accepted by the fence, neither block may be on, and a named turn must be
    // the session's turn. With sessionTurn at generation 3, a query for kTurn (generation 2) is
    // refused, while a query without a turn skips that part.
    return fence_.acceptedEpoch(p).has_value() && !blocked && !secureInput && (!turn || sessionTurn == turn);
  }
  bool secureInputActive() const override { return secureInput; }
  UnifiedVoiceTurnScopeState requestScopeState() const override { return scope; }
  void abortDictationDelivery(const TurnReference&, std::string_view reason, std::string_view line) override {
    // The space is added even when `line` is empty, leaving "abort privacy_permit_missing " with a
    // trailing blank. Compare such entries by prefix.
    calls.push_back("abort " + std::string(reason) + " " + std::string(line));
  }
  void settleSessionTurnDelivered(const TurnReference&) override { calls.push_back("settle delivered"); }
  void activateSecureInputPrivacyBoundary() override { calls.push_back("secure input boundary"); }
  void unifiedVoiceTurnStarted(const TurnReference& /*turn*/) override {}
  void showProcessing(std::string_view detail) override { calls.push_back("processing " + std::string(detail)); }
  // Logs are kept apart from `calls`, so a test can compare the whole effect list without being
  // upset by log lines.
  void log(std::string_view line) override { logs.emplace_back(line); }

  // ---- review ----
  bool presentTranscriptReview(const TurnFinalResult&, const TurnReference&) override {
    // Recorded before the answer is known, so a panel that declines still appears in the list
    // ahead of the fallback slip.
    calls.push_back("review panel");
    return reviewPanelShows;
  }
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult&, const TurnReference&,
                                const std::string& detail) override {
    calls.push_back("result slip " + text + " | " + detail);
  }

  // ---- projection ----
  void projectUnifiedVoiceTurnOutcome(const UnifiedVoiceTurnResult& result) override {
    // Stored twice: the full result for tests that inspect its content, and a short label that
    // places the projection in order among the other effects.
    projected.push_back(result);
    calls.push_back("project " + VoiceTurnTerminalOutcomeLabel::of(result.outcome));
  }

  // ---- grammars ----
  bool handleDictationApprovalChallenge(const TurnFinalResult&, std::string_view, const TurnReference&) override {
    return grammar("approval");
  }
  bool handleDictationQuestionReply(const TurnFinalResult&, std::string_view, const TurnReference&) override {
    return grammar("question");
  }
  bool refuseUnboundApprovalChallenge(const TurnFinalResult&, std::string_view, const TurnReference&) override {
    return grammar("refusal");
  }
  bool handleNaturalVoiceCorrection(std::string_view, bool, std::string_view) override { return grammar("correction"); }
  bool handleAgentProgressCommand(std::string_view) override { return grammar("progress"); }

  // ---- synthetic QA ----
  double transcriptConfidence() const override { return qaConfidence; }
  bool writeEffectAmbiguous() const override { return qaAmbiguous; }
  void noteAuthoritativeTranscript(std::string_view text) override { calls.push_back("qa transcript " + std::string(text)); }
  void noteOrchestratorTerminal(const VoiceTurnTerminalOutcome& outcome) override {
    calls.push_back("qa terminal " + VoiceTurnTerminalOutcomeLabel::of(outcome));
  }
  void noteSealedEnvelope(const ResponseEnvelope& envelope) override {
    calls.push_back("qa envelope " + envelope.responseID());
  }
  void noteReplyPolicy(const ResponseEnvelope& envelope, const ResponseDeliveryPlan&) override {
    calls.push_back("qa plan " + envelope.responseID());
  }
  void noteSemanticSpeechProjection(std::string_view correlationID) override {
    calls.push_back("qa speech " + std::string(correlationID));
  }
  void noteProhibitedEffect(std::string_view effect) override { calls.push_back("qa effect " + std::string(effect)); }
  void failSyntheticQA(std::string_view code) override { calls.push_back("qa fail " + std::string(code)); }

  // ---- response authorities ----
  void deactivateHostControlMutationAuthority() override { calls.push_back("host control authority off"); }
  void cancelHostControlSpeechObservation() override { calls.push_back("host control observation off"); }
  void cancelSemanticResponseProjectionTask() override { calls.push_back("projection task off"); }

  // Notes the attempt first, then claims the text if this is the chosen grammar. With
  // consumingGrammar set to "question", the intent lane leaves "approval", "question" and stops
  // there; left empty, no grammar claims anything.
  bool grammar(const std::string& name) {
    grammarsTried.push_back(name);
    return name == consumingGrammar;
  }

  std::optional<PendingDictation> pending;
  bool hasTarget = true;
  std::optional<TurnReference> sessionTurn;
  bool ledgerCurrent = true;
  bool blocked = false;
  bool continuationArmed = false;
  bool secureInput = false;
  std::optional<PrivacyEffectPermit> permit;
  std::optional<VoiceTurnWriteAuthorityToken> token;
  UnifiedVoiceTurnScopeState scope;
  bool reviewPanelShows = true;
  std::string consumingGrammar;
  // Separate from the confidence on the final result. A test can put this one out of range while
  // the result keeps its ordinary 0.9.
  double qaConfidence = 0.9;
  bool qaAmbiguous = false;

  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::string> grammarsTried;
  std::vector<UnifiedVoiceTurnResult> projected;

 private:
  PrivacyEffectFence& fence_;
};

// A clean, authoritative final result of kTurn.
inline TurnFinalResult finalResult(std::string text, std::optional<double> confidence = 0.9) {
  TurnFinalResult result;
  result.turnID = kTurnUUID;
  result.generation = kTurn.generation;
  result.resultID = "result-1";
  // The raw text is copied before the next line moves `text` away. Swapping the two lines would
  // leave rawText with a moved-from string.
  result.rawText = text;
  result.finalText = std::move(text);
  result.authoritative = true;
  result.complete = true;
  result.transcriptSource = AgentLoopTranscriptSource::streaming;
  result.transcriptConfidence = confidence;
  return result;
}

class ControllerFixture {
 public:
  ControllerFixture() { makeController(); }
  // Destroys the controller first and then drains, so that work it had queued still runs while the
  // executors, the clock and the application double exist.
  ~ControllerFixture() {
    controller.reset();
    settle();
  }

  void makeController() {
    // `app` is passed five times, once per interface. The transport and the QA double go in as
    // callbacks that read the fixture when called, so a test may change `transport` or `qaMode`
    // after construction. `hostControlExecutor` is passed as a value instead, so a later change to
    // the field calls for a new makeController().
    controller = std::make_unique<UnifiedVoiceTurnController>(UnifiedVoiceTurnController::Dependencies{
        main, runs, clock, fence, app, app, app, app, app, voices,
        [this] { return transport; },
        [this]() -> UnifiedVoiceTurnSyntheticQA* { return qaMode ? &app : nullptr; },
        [this](const TurnReference&, const std::string&, PrivacyEffectPermit,
               const std::optional<BoundedConversationTurnHandle>& bounded) {
          boundHandles.push_back(bounded);
          // Shared with the test, which can then read what a session saw and which revocations it
          // got even after the controller is gone. Handles and sessions are pushed together, so
          // equal indexes belong together.
          sessions.push_back(std::make_shared<RecordingSession>());
          return std::shared_ptr<SemanticAgentLoopResponseSession>(sessions.back());
        },
        {}, hostControlExecutor, nullptr});
  }

  // Runs both executors until neither has work.
  void settle() {
    // One executor's work can queue more on the other, so a single pass is not enough. The sum
    // runs both each time round, where a logical "or" could skip the second, and the loop ends
    // when a full pass did no work.
    while (main.runUntilIdle() + runs.runUntilIdle() > 0) {
    }
  }
  // Returns when the turn has finished or is held at a pause. Call the controller directly to act
  // before the queued task has run.
  void start(const TurnFinalResult& result) {
    controller->startUnifiedVoiceTurn(result);
    settle();
  }
  // Answers every round with a direct answer of `text`.
  void answerWith(std::string text, bool hold = false) {
    scripted = std::make_shared<ScriptedTransport>([text, hold](const AgentLoopRequest& request, std::size_t) {
      auto steps = voice_turn_test::directAnswer(request, {text});
      // The pause goes in after the first step, so the round has begun and delivered something
      // before it stops. It stays there until the test calls resume() on `scripted`.
      if (hold) steps.insert(steps.begin() + 1, Step::pause());
      return steps;
    });
    // Also replaces a transport set earlier. A test that wants none has to clear `transport` after
    // this call, not before it.
    transport = scripted;
  }

  ManualClock clock;
  ManualExecutor main;
  ManualExecutor runs;
  // Declared before `app`, whose constructor takes a permit from it. Members are built in
  // declaration order, so swapping the two would read a fence that does not exist yet.
  PrivacyEffectFence fence{5};
  RecordingApplication app{fence};
  PendingResponseVoices voices;
  std::shared_ptr<ScriptedTransport> scripted;
  std::shared_ptr<AgentLoopTransporting> transport;
  bool qaMode = false;
  // Set before makeController; unset, spoken controls are refused.
  std::function<std::shared_ptr<HostControlApplying>(const TurnReference&, PrivacyEffectPermit)> hostControlExecutor;
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  std::vector<std::optional<BoundedConversationTurnHandle>> boundHandles;
  std::unique_ptr<UnifiedVoiceTurnController> controller;
};

}  // namespace roridud::unified_turn_test
