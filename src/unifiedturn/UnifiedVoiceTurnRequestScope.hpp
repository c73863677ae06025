#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"

namespace roridud {

// What the request scope of a voice turn reads of the application at the moment it is derived.
// Threading: a plain value, read on the main executor.
struct UnifiedVoiceTurnScopeState {
  // The loaded configuration says "allow_remote_personal_context_egress": true (absent or false: no).
  bool personalContextEgressAllowed = false;
  bool runtimeEnvironmentPresent = false;
  bool memoryCardControllerPresent = false;
  std::optional<BoundedConversationTurnHandle> boundedConversationTurn;
  // The handle the history below was collected for.
  std::optional<BoundedConversationTurnHandle> boundedConversationHistoryTurn;
  std::vector<AgentLoopHistoryEntry> boundedConversationHistory;
  ResponseMode responseMode = ResponseMode::automatic;
};

// The conversation identifier and context every agent-loop request of one turn carries: the primary request and
// the speculative shadow request are derived by this one function, so that a prepared first round can be
// reused only when its context equals the primary's field for field.
struct UnifiedVoiceTurnRequestScope {
  // Lower-case UUID text: the bounded conversation's when the turn is its current turn, else the turn's own.
  std::string conversationID;
  AgentLoopContext context;
};

// Throws only what AgentLoopContext's initializer throws ("agent_context_invalid"). The target's fingerprint
// never leaves the application: the context only says that an editable target was captured.
[[nodiscard]] UnifiedVoiceTurnRequestScope unifiedVoiceTurnRequestScope(const TurnReference& expected,
                                                                        bool pendingDictationHasTarget,
                                                                        std::uint64_t privacyEpoch,
                                                                        const UnifiedVoiceTurnScopeState& state);

}  // namespace roridud
