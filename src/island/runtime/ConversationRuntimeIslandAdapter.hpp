#pragma once

#include <memory>

#include "island/runtime/AgentIslandRuntime.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"

namespace roridud {

// The conversation runtime as the island's coordinator sees it. The runtime keeps no pending interactions yet:
// none is actionable, no record can be read, and an answer or approval is refused with
// `interactionNotActionable`, so the island never offers one; outputs and stops go to the runtime itself.
// Threading: as ConversationRuntime (any thread).
class ConversationRuntimeIslandAdapter final : public AgentIslandRuntime {
 public:
  explicit ConversationRuntimeIslandAdapter(std::shared_ptr<ConversationRuntime> runtime);

  Uuid observeOutputs(Observer observer) override;
  void removeOutputObserver(const Uuid& id) override;
  [[nodiscard]] bool isInteractionActionable(const PendingInteractionAuthority& authority) override;
  [[nodiscard]] PendingInteractionRecord pendingInteraction(const InteractionID& id) override;
  Task<void> answerBound(InteractionID interactionID, PendingInteractionAuthority expectedAuthority,
                         std::string response,
                         std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  Task<void> approveBound(InteractionID interactionID, PendingInteractionAuthority expectedAuthority,
                          std::string exactActionDigest,
                          std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) override;
  Task<void> interrupt(AgentRunID runID) override;

 private:
  std::shared_ptr<ConversationRuntime> runtime_;
};

}  // namespace roridud
