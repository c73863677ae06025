/*
 * Decides, from the values passed in alone, whether a bridge's start result may be taken as a real
 * start and whether a finished voice turn may change a recording session. Each check refuses at
 * the first condition that fails and answers only yes or no, so callers do not learn which one it
 * was.
 */
#include "bounded/app/BoundedSessionStartPolicy.hpp"

#include "bounded/bridge/BoundedConversationBridgeValues.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

bool BoundedSessionStartReceiptPolicy::acceptsRecording(const BoundedRecordingBridgeResult& result,
                                                        std::uint64_t authorityGeneration,
                                                        const std::optional<Uuid>& sessionID,
                                                        bool sourceTurnStillCurrent, bool privacyStillValid) {
  // The turn and privacy answers are the caller's, taken before the call; they have to be current
  // at that moment, since nothing here reads them again.
  if (!sourceTurnStillCurrent || !privacyStillValid || result.failure) return false;
  const auto& snapshot = result.snapshot;
  if (snapshot.phase != BoundedRecordingBridgePhase::recording || snapshot.authorityGeneration != authorityGeneration) {
    return false;
  }
  // The started segment must be present before it is read below, and must be the one the snapshot
  // holds as current.
  if (!result.startedSegment || snapshot.currentSegment != result.startedSegment) return false;
  const Uuid& started = result.startedSegment->sessionID;
  // Without an expected session any started one is accepted, as for a fresh start; with one, the
  // started segment must belong to it.
  return snapshot.sessionID == started && (!sessionID || *sessionID == started);
}

bool BoundedSessionStartReceiptPolicy::acceptsConversation(const BoundedConversationBridgeResult& result,
                                                           std::uint64_t authorityGeneration,
                                                           bool sourceTurnStillCurrent, bool privacyStillValid) {
  if (!sourceTurnStillCurrent || !privacyStillValid || result.failure) return false;
  const auto& snapshot = result.snapshot;
  if (snapshot.phase != BoundedConversationBridgePhase::capturing || snapshot.authorityGeneration != authorityGeneration) {
    return false;
  }
  // The conversation counts as started only if the capture it offers next is also the snapshot's
  // current turn.
  if (!result.nextCapture || snapshot.currentTurn != result.nextCapture) return false;
  return snapshot.sessionID == result.nextCapture->conversationID;
}

bool BoundedRecordingAppTransitionAdmissionPolicy::admits(AgentLoopSessionAction action,
                                                          const TurnReference& sourceTurn,
                                                          const TurnFinalResult& final,
                                                          const VoiceTurnSessionTransition& transition) {
  if (action == AgentLoopSessionAction::continueSession) return false;
  // The identifier alone is not enough: a result for the same turn under another generation is
  // refused.
  if (final.turnID != sourceTurn.id || final.generation != sourceTurn.generation) return false;
  if (!final.authoritative || !final.complete || final.degraded || final.requiresConfirmation) return false;
  if (!final.transcriptSource || !final.riskFlags.empty()) return false;
  // A result identifier of exactly the maximum length still passes; an empty one does not.
  if (final.resultID.empty() || final.resultID.size() > TurnFinalResult::maximumResultIDBytes) return false;
  if (transition.outcome != AgentLoopOutcome::record) return false;
  // The transition must ask for the very action being admitted, and one that names a conversation
  // is refused.
  return transition.transition && transition.transition->action == action && !transition.transition->conversationID;
}

}  // namespace roridud
