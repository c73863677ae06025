#include "promptreview/flow/PromptReviewRuntime.hpp"

#include "runtime/conversation/ConversationRuntimeError.hpp"

namespace roridud {

namespace {

[[noreturn]] void unavailable() {
  throw ConversationRuntimeError(ConversationRuntimeError::Case::persistenceUnavailable,
                                 "The runtime cannot do this yet.");
}

}  // namespace

PendingInteractionRecord ConversationRuntimePromptAdapter::pendingInteraction(
    const StableRuntimeID<ProviderInteractionIDScope>& id) const {
  if (!operations_.pendingInteraction) unavailable();
  return operations_.pendingInteraction(id);
}

Task<RuntimeDispatchReceipt> ConversationRuntimePromptAdapter::dispatchAuthorized(
    SessionBindingID binding, std::string prompt, std::shared_ptr<ProviderEffectAuthorization> authorization,
    ProviderEffectScope requiredScope, CancellationToken cancellation) {
  co_return co_await runtime_->dispatchAuthorized(SessionBindingSelector::binding(std::move(binding)),
                                                  std::move(prompt), std::move(authorization), requiredScope,
                                                  std::move(cancellation));
}

Task<RuntimeDispatchReceipt> ConversationRuntimePromptAdapter::createAndDispatch(
    SessionProjectReference project, SessionProfile profile, std::string prompt,
    std::shared_ptr<ProviderEffectAuthorization> authorization) {
  if (!operations_.createAndDispatch) unavailable();
  co_return co_await operations_.createAndDispatch(std::move(project), std::move(profile), std::move(prompt),
                                                   std::move(authorization));
}

Task<void> ConversationRuntimePromptAdapter::answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                                         std::string response,
                                                         std::shared_ptr<ProviderEffectAuthorization> authorization) {
  if (!operations_.answerBound) unavailable();
  co_await operations_.answerBound(std::move(interactionID), std::move(response), std::move(authorization));
}

Task<void> ConversationRuntimePromptAdapter::approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                                          std::string exactActionDigest,
                                                          std::shared_ptr<ProviderEffectAuthorization> authorization) {
  if (!operations_.approveBound) unavailable();
  co_await operations_.approveBound(std::move(interactionID), std::move(exactActionDigest), std::move(authorization));
}

}  // namespace roridud
