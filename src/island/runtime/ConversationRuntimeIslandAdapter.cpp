#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"

namespace roridud {

namespace {

Task<void> refuseInteraction() {
  throw ConversationRuntimeError(ConversationRuntimeError::Case::interactionNotActionable);
  co_return;
}

}  // namespace

ConversationRuntimeIslandAdapter::ConversationRuntimeIslandAdapter(std::shared_ptr<ConversationRuntime> runtime)
    : runtime_(std::move(runtime)) {}

Uuid ConversationRuntimeIslandAdapter::observeOutputs(Observer observer) {
  return runtime_->observeOutputs(std::move(observer));
}

void ConversationRuntimeIslandAdapter::removeOutputObserver(const Uuid& id) { runtime_->removeOutputObserver(id); }

bool ConversationRuntimeIslandAdapter::isInteractionActionable(const PendingInteractionAuthority&) { return false; }

PendingInteractionRecord ConversationRuntimeIslandAdapter::pendingInteraction(const InteractionID&) {
  throw ConversationRuntimeError(ConversationRuntimeError::Case::interactionNotActionable);
}

Task<void> ConversationRuntimeIslandAdapter::answerBound(InteractionID, PendingInteractionAuthority, std::string,
                                                         std::shared_ptr<ProviderEffectAuthorization>) {
  return refuseInteraction();
}

Task<void> ConversationRuntimeIslandAdapter::approveBound(InteractionID, PendingInteractionAuthority, std::string,
                                                          std::shared_ptr<ProviderEffectAuthorization>) {
  return refuseInteraction();
}

Task<void> ConversationRuntimeIslandAdapter::interrupt(AgentRunID runID) { return runtime_->interrupt(std::move(runID)); }

}  // namespace roridud
