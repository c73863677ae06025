/*
 * Builds the scope from values passed in alone, so equal inputs give an equal conversation
 * identifier and context.
 */
#include "unifiedturn/UnifiedVoiceTurnRequestScope.hpp"

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "voiceturn/ProductionAgentTools.hpp"

namespace roridud {

UnifiedVoiceTurnRequestScope unifiedVoiceTurnRequestScope(const TurnReference& expected, bool pendingDictationHasTarget,
                                                          std::uint64_t privacyEpoch,
                                                          const UnifiedVoiceTurnScopeState& state) {
  // Both arguments need the runtime environment: without it they are false, whatever the egress
  // setting or the memory card controller says.
  auto capabilities = ProductionVoiceTurnCapabilityContract::availableCapabilities(
      state.personalContextEgressAllowed && state.runtimeEnvironmentPresent,
      state.runtimeEnvironmentPresent && state.memoryCardControllerPresent);

  const BoundedConversationTurnHandle* bounded = nullptr;
  if (state.boundedConversationTurn && state.boundedConversationTurn->turnReference() == expected) {
    bounded = &*state.boundedConversationTurn;
  }
  // History is taken only when it was collected for this very handle. On a mismatch the turn keeps
  // the bounded conversation's identifier but sends an empty history.
  std::vector<AgentLoopHistoryEntry> history;
  if (bounded != nullptr && state.boundedConversationHistoryTurn == *bounded) history = state.boundedConversationHistory;

  // The digest must be computed before the capabilities are moved into the context below.
  auto digest = AgentLoopValidation::capabilityDigest(capabilities);
  if (!digest) throw AgentLoopProtocolError("agent_context_invalid");
  AgentLoopContext context(privacyEpoch, std::move(history), {},
                           pendingDictationHasTarget ? std::optional<std::string>("captured_editable_target")
                                                     : std::nullopt,
                           agentLoopResponseMode(state.responseMode), std::nullopt, {}, std::move(*digest),
                           std::move(capabilities));
  // A bounded conversation of another turn left the pointer null above, so such a turn falls back
  // to its own identifier.
  const Uuid& conversation = bounded != nullptr ? bounded->conversationID : expected.id;
  return UnifiedVoiceTurnRequestScope{conversation.lowercaseString(), std::move(context)};
}

}  // namespace roridud
