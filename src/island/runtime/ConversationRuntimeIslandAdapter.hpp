#pragma once

#include <memory>

#include "island/runtime/AgentIslandRuntime.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"

namespace roridud {

// The conversation runtime as the island's coordinator sees it: every call goes to the runtime itself, and an
// answer or approval carries the authority the island showed, so the runtime refuses it once that interaction
// is no longer exactly the one waiting.
// Threading: as ConversationRuntime (any thread).
class ConversationRuntimeIslandAdapter final : public AgentIslandRuntime {
 public:
  explicit ConversationRuntimeIslandAdapter(std::shared_ptr<ConversationRuntime> runtime);

  Uuid observeOutputs(Observer observer) override;
  void removeOutputObserver(const Uuid& id) override;
  [[nodiscard]] std::optional<Date> interactionActionableUntil(const PendingInteractionAuthority& authority) override;
  Uuid observeInteractionChanges(ChangeObserver observer) override;
  void removeInteractionChangeObserver(const Uuid& id) override;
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
