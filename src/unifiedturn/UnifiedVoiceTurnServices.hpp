#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "durability/PendingDictation.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "unifiedturn/UnifiedVoiceTurnRequestScope.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

// The application as the unified voice turn reads and drives it: dictation's state of the turn being committed,
// the session turn's settlement, the privacy checks and the status line.
// Threading: main executor.
class UnifiedVoiceTurnHost {
 public:
  virtual ~UnifiedVoiceTurnHost() = default;

  [[nodiscard]] virtual const std::optional<PendingDictation>& pendingDictation() const = 0;
  // The pending dictation captured a focused text target when it started.
  [[nodiscard]] virtual bool pendingDictationHasTarget() const = 0;
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  [[nodiscard]] virtual bool turnLedgerIsCurrent(const TurnReference& turn) const = 0;
  // The ledger's current turn is `turn`, still ready for insertion and without an accepted result.
  [[nodiscard]] virtual bool turnLedgerCanFallback(const TurnReference& turn) const = 0;
  // A long dictation's continuation is armed: the utterance belongs to the recording, not to a voice turn.
  [[nodiscard]] virtual bool dictationContinuationArmed() const = 0;
  // Sleep, screen lock or secure input has blocked capture.
  [[nodiscard]] virtual bool captureBlocked() const = 0;
  [[nodiscard]] virtual std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const = 0;
  [[nodiscard]] virtual std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const = 0;
  // The fence is open at the permit's epoch, no capture block is set, no secure keyboard input, and (with a
  // turn) that turn owns the session.
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;
  // The system's secure keyboard input, read now.
  [[nodiscard]] virtual bool secureInputActive() const = 0;
  // What the request scope reads: configuration, runtime environment, bounded conversation, response mode.
  [[nodiscard]] virtual UnifiedVoiceTurnScopeState requestScopeState() const = 0;

  // Logs the refusal, shows the status line (unless a newer turn took over) and settles the turn aborted.
  virtual void abortDictationDelivery(const TurnReference& expected, std::string_view reason,
                                      std::string_view userVisible) = 0;
  // Settles the session turn as delivered and tells the session arbiter.
  virtual void settleSessionTurnDelivered(const TurnReference& expected) = 0;
  virtual void activateSecureInputPrivacyBoundary() = 0;
  // The committed turn is now the unified voice turn's: it awaits the agent's answer, not a transcript, and the
  // session arbiter is told so (otherwise any dispatch while the turn runs, as the answer's early speech starting,
  // found the arbiter's record behind what runs).
  virtual void unifiedVoiceTurnStarted(const TurnReference& turn) = 0;
  // The interface state `processing` with the detail.
  virtual void showProcessing(std::string_view detail) = 0;
  virtual void log(std::string_view line) = 0;
};

// The review surfaces of a risky transcript.
// Threading: main executor.
class UnifiedVoiceTurnReviewSurfaces {
 public:
  virtual ~UnifiedVoiceTurnReviewSurfaces() = default;
  // The two-candidate review panel; false when it cannot be shown.
  virtual bool presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) = 0;
  // Shows the text on a Result Slip and settles the turn.
  virtual void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                        const TurnReference& expected, const std::string& detail) = 0;
};

// The local grammars that may consume an utterance before it becomes an agent turn. Each answers true when it
// consumed it; a declining grammar leaves no trace.
// Threading: main executor.
class UnifiedVoiceTurnLocalGrammars {
 public:
  virtual ~UnifiedVoiceTurnLocalGrammars() = default;
  virtual bool handleDictationApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                                const TurnReference& bypassTurn) = 0;
  virtual bool handleDictationQuestionReply(const TurnFinalResult& result, std::string_view raw,
                                            const TurnReference& bypassTurn) = 0;
  // A whole approval sentence whose code names no waiting approval: refused here and said so, never sent on.
  virtual bool refuseUnboundApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                              const TurnReference& bypassTurn) = 0;
  virtual bool handleNaturalVoiceCorrection(std::string_view utterance, bool requireExplicitIntent,
                                            std::string_view resultID) = 0;
  virtual bool handleAgentProgressCommand(std::string_view text) = 0;
};

// The synthetic voice-turn QA campaign as the voice turn and its projections report to it; present only in that
// process mode, so that a holder pays one null check outside it.
// Threading: main executor.
class UnifiedVoiceTurnSyntheticQA {
 public:
  virtual ~UnifiedVoiceTurnSyntheticQA() = default;
  [[nodiscard]] virtual double transcriptConfidence() const = 0;
  [[nodiscard]] virtual bool writeEffectAmbiguous() const = 0;
  virtual void noteAuthoritativeTranscript(std::string_view text) = 0;
  virtual void noteOrchestratorTerminal(const VoiceTurnTerminalOutcome& outcome) = 0;
  // Right after an answer or a write artifact of the turn was sealed, and right after its reply was planned.
  virtual void noteSealedEnvelope(const ResponseEnvelope& envelope) = 0;
  virtual void noteReplyPolicy(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) = 0;
  // The sealed speech of a response is being projected under its reply correlation identifier.
  virtual void noteSemanticSpeechProjection(std::string_view correlationID) = 0;
  // A production path refused an effect the campaign must never cause (the effect's raw name, "correctionMutation",
  // "ownerStateMutation"); its caller then ends the campaign with its own code.
  virtual void noteProhibitedEffect(std::string_view effect) = 0;
  virtual void failSyntheticQA(std::string_view code) = 0;
};

// State of the turn's responses that other parts write and cancellation withdraws: the authority of the last
// mutating host control, the exact-speech observation of a host-control reply and the projection task of early
// speech.
// Threading: main executor.
class UnifiedVoiceTurnResponseAuthorities {
 public:
  virtual ~UnifiedVoiceTurnResponseAuthorities() = default;
  virtual void deactivateHostControlMutationAuthority() = 0;
  virtual void cancelHostControlSpeechObservation() = 0;
  virtual void cancelSemanticResponseProjectionTask() = 0;
};

}  // namespace roridud
