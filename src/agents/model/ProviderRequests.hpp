#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "agents/model/SessionBinding.hpp"

namespace roridud {

// One prompt sent to one binding, exactly as the session fabric prepared it, under the run's one-shot effect
// authorization (shared with every other holder).
struct ProviderDispatchRequest {
  SessionBinding binding;
  AgentTaskID taskID;
  AgentRunID runID;
  AgentOperationID operationID;
  std::string prompt;
  std::shared_ptr<ProviderEffectAuthorization> authorization;
};

// An answer or approval addressed to one pending provider interaction, under a fresh authorization for this one
// answer or approval.
struct ProviderApprovalRequest {
  SessionBinding binding;
  AgentTaskID taskID;
  AgentRunID runID;
  // The provider operation that raised the interaction.
  AgentOperationID operationID;
  // The provider's identifier of the question or approval request.
  std::string requestID;
  std::string actionClass;
  std::int64_t generation = 0;
  std::optional<ProviderInteractionSchema> interactionSchema;
  std::shared_ptr<ProviderEffectAuthorization> authorization;
};

}  // namespace roridud
