/*
 * Starts the first agent round of a dictation turn from a speculative transcript. The transcript
 * passes a chain of checks, is turned into a shadow request, and goes with a private orchestrator
 * to a handoff that works on the runs executor. The handoff is kept in the controller's single
 * preparation slot together with its turn, attempt and request, which is where a later claim or
 * cancellation finds it. An earlier preparation is cancelled only after the new request has been
 * built.
 */
#include <limits>
#include <memory>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Uuid.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"

namespace roridud {

AgentLoopShadowRequest UnifiedVoiceTurnController::makeUnifiedVoiceTurnShadowRequest(
    const TurnSpeculativeTranscript& transcript, const TurnReference& expected, const PendingDictation& /*pending*/,
    std::uint64_t privacyEpoch) const {
  UnifiedVoiceTurnRequestScope scope = unifiedVoiceTurnRequestScope(expected, deps_.host.pendingDictationHasTarget(),
                                                                    privacyEpoch, deps_.host.requestScopeState());
  // An attempt above the int64 range already fails here with the binding error, ahead of the
  // narrower range check below; the cast to int64 at the end therefore cannot turn negative.
  AgentLoopSpeculativeTranscript speculative(transcript.rawText, "auto");
  // The gateway's digest binds the text we speculate on to the text it heard.
  if (speculative.sha256() != transcript.digest ||
      transcript.attempt > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw AgentLoopProtocolError("agent_shadow_transcript_binding_invalid");
  }
  const std::string turnID = expected.idString();
  // Drawn anew on each call, so two requests for the same transcript still carry different attempt
  // identifiers.
  const std::string attemptID = Uuid::random().lowercaseString();
  // Generation 0 is refused along with malformed identifiers, so an accepted identity has a
  // generation of at least 1.
  if (!AgentLoopValidation::isUUID(scope.conversationID) || !AgentLoopValidation::isUUID(turnID) ||
      !AgentLoopValidation::isUUID(attemptID) || expected.generation == 0) {
    throw AgentLoopProtocolError("agent_identity_invalid");
  }
  // Attempts count from 1: 0 is refused, and maximumSpeculationAttempt itself is still accepted.
  if (transcript.attempt < 1 || transcript.attempt > AgentLoopShadowRequest::maximumSpeculationAttempt ||
      !AgentLoopShadowValidation::accepts(scope.context)) {
    throw AgentLoopProtocolError("agent_shadow_request_invalid");
  }
  // The request checks its own encoded size.
  return AgentLoopShadowRequest(AgentLoopIdentity(scope.conversationID, turnID, expected.generation, 0, attemptID),
                                AgentLoopShadowRequest::maximumDeadlineMilliseconds,
                                static_cast<std::int64_t>(transcript.attempt), std::move(speculative),
                                std::move(scope.context));
}

void UnifiedVoiceTurnController::beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& transcript) {
  UnifiedVoiceTurnHost& host = deps_.host;
  const TurnReference& turn = transcript.turn;
  if (syntheticQA() != nullptr || turn.mode != TurnMode::dictate) return;
  // This is a reference into the host, read again below for the request and the budget start, so
  // nothing called in between may replace or clear the pending dictation.
  const std::optional<PendingDictation>& pending = host.pendingDictation();
  if (!pending || pending->turn != turn) return;
  if (pending->commitLane != VoiceTurnCommitLane::intent) return;
  if (pending->recoverySegmentID || pending->fallbackStarted) return;
  if (host.dictationContinuationArmed()) return;
  // A bounded conversation's turn carries its own history and is never speculated on.
  if (host.requestScopeState().boundedConversationTurn) return;
  if (host.activeSessionTurn() != std::optional<TurnReference>(turn)) return;
  if (!host.turnLedgerCanFallback(turn)) return;
  // The permit must pass both the host's check for this turn and the fence's epoch check, because
  // its epoch is then written into the request's context.
  const std::optional<PrivacyEffectPermit> permit = host.activeVoiceTurnPrivacyPermit();
  if (!permit || !host.acceptsPrivacyEffect(*permit, turn)) return;
  if (!deps_.fence.acceptedEpoch(*permit)) return;
  if (host.captureBlocked() || host.secureInputActive()) return;
  const std::shared_ptr<AgentLoopTransporting> transport = deps_.transport ? deps_.transport() : nullptr;
  // The cast of a null transport is null too, so the one test below covers both a missing
  // transport and one without shadow support.
  auto shadow = std::dynamic_pointer_cast<AgentLoopShadowTransporting>(transport);
  if (!shadow) return;
  // With attempt 2 stored, attempt 1 or 2 of the same turn returns here and leaves the running
  // round alone, while attempt 3 goes on to replace it. A stored round of another turn does not
  // block.
  if (pendingPreparation_ && pendingPreparation_->turn == turn && pendingPreparation_->attempt >= transcript.attempt) {
    return;
  }

  std::optional<AgentLoopShadowRequest> request;
  try {
    request.emplace(makeUnifiedVoiceTurnShadowRequest(transcript, turn, *pending, permit->epoch));
  } catch (...) {
    // Any exception ends here, not just protocol errors, so a failed speculation never reaches the
    // caller. Naming the turn keeps a preparation of a different turn out of the cancellation.
    cancelPendingUnifiedVoiceTurnPreparation(turn);
    return;
  }

  // A private orchestrator that can only prepare: it authorizes nothing, executes no tool and no host control.
  auto orchestrator = std::make_shared<VoiceTurnOrchestrator>();
  orchestrator->transport = transport;
  orchestrator->shadowTransport = shadow;
  orchestrator->authorizationGate = std::make_shared<ToolAuthorizationGate>(
      std::make_shared<ReviewEffectsToolAuthorizationPolicy>(), Uuid::random().lowercaseString());
  orchestrator->toolExecutor = std::make_shared<RejectingAgentToolExecutor>();
  orchestrator->hostControlExecutor = std::make_shared<RejectingHostControlExecutor>();
  orchestrator->agentBudgetPolicy = VoiceTurnAgentBudgetPolicy{kTurnDeadlineMilliseconds};
  orchestrator->clock = &deps_.clock;
  orchestrator->executor = &deps_.runs;

  // No turn is named because the slot holds one preparation, and whichever turn it belongs to must
  // be cancelled before it is overwritten.
  cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
  using Handoff = NonblockingOptionalWorkHandoff<VoiceTurnPreparedFirstRound>;
  // The budget runs from the moment the dictation was committed, not from now, so time already
  // spent counts against it.
  const std::uint64_t budgetStart = pending->committedAtNanoseconds;
  auto handoff = std::make_shared<Handoff>(
      deps_.runs, [orchestrator, sent = *request, budgetStart](CancellationToken token, std::function<void()> onRoute)
                      -> Task<std::optional<VoiceTurnPreparedFirstRound>> {
        // The orchestrator is kept by this lambda, which the handoff keeps until its worker has ended.
        return orchestrator->prepareFirstRound(sent, budgetStart, std::move(onRoute), std::move(token));
      });
  // The worker got its own copy of the request above, so the original can be moved into the slot
  // and stay there for comparison with the planning input.
  pendingPreparation_ = PendingUnifiedVoiceTurnPreparation{turn, transcript.attempt, std::move(*request), std::move(handoff)};
}

}  // namespace roridud
