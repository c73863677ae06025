/*
 * Holds a shared pointer to the conversation runtime and hands each call through it, so results,
 * exceptions and tasks come back just as the runtime produced them. Observer IDs are the runtime's
 * own: an ID from one of the two observe calls has to go to the matching remove call.
 */
#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"

namespace roridud {

// The pointer is dereferenced in the other methods without a check, so it must not be null. Shared
// ownership keeps the runtime alive at least as long as this adapter.
ConversationRuntimeIslandAdapter::ConversationRuntimeIslandAdapter(std::shared_ptr<ConversationRuntime> runtime)
    : runtime_(std::move(runtime)) {}

Uuid ConversationRuntimeIslandAdapter::observeOutputs(Observer observer) {
  return runtime_->observeOutputs(std::move(observer));
}

void ConversationRuntimeIslandAdapter::removeOutputObserver(const Uuid& id) { runtime_->removeOutputObserver(id); }

std::optional<Date> ConversationRuntimeIslandAdapter::interactionActionableUntil(
    const PendingInteractionAuthority& authority) {
  return runtime_->interactionActionableUntil(authority);
}

Uuid ConversationRuntimeIslandAdapter::observeInteractionChanges(ChangeObserver observer) {
  return runtime_->observeInteractionChanges(std::move(observer));
}

void ConversationRuntimeIslandAdapter::removeInteractionChangeObserver(const Uuid& id) {
  runtime_->removeInteractionChangeObserver(id);
}

PendingInteractionRecord ConversationRuntimeIslandAdapter::pendingInteraction(const InteractionID& id) {
  return runtime_->pendingInteraction(id);
}

Task<void> ConversationRuntimeIslandAdapter::answerBound(InteractionID interactionID,
                                                         PendingInteractionAuthority expectedAuthority,
                                                         std::string response,
                                                         std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) {
  // A plain call, not a coroutine: the arguments are moved straight into the runtime's call and
  // its task is returned as it is, so the task has no reference back to this adapter.
  return runtime_->answerBound(std::move(interactionID), std::move(expectedAuthority), std::move(response),
                               std::move(effectAuthorization));
}

Task<void> ConversationRuntimeIslandAdapter::approveBound(
    InteractionID interactionID, PendingInteractionAuthority expectedAuthority, std::string exactActionDigest,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) {
  return runtime_->approveBound(std::move(interactionID), std::move(expectedAuthority), std::move(exactActionDigest),
                                std::move(effectAuthorization));
}

Task<void> ConversationRuntimeIslandAdapter::interrupt(AgentRunID runID) { return runtime_->interrupt(std::move(runID)); }

}  // namespace roridud
