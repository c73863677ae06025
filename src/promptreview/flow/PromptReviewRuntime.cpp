/*
 * Forwards prompt review's dispatches, session creations, answers and approvals to the shared
 * `ConversationRuntime`, adapting only the argument shapes and adding no state, locking or error
 * handling of its own.
 */
#include "promptreview/flow/PromptReviewRuntime.hpp"

namespace roridud {

PendingInteractionRecord ConversationRuntimePromptAdapter::pendingInteraction(
    const StableRuntimeID<ProviderInteractionIDScope>& id) const {
  // A throw from the runtime passes straight through, which is how callers learn that the record
  // is unusable.
  return runtime_->pendingInteraction(id);
}

// A coroutine that reads `runtime_` through `this`, so the adapter must stay alive at least until
// the body has made its call.
Task<RuntimeDispatchReceipt> ConversationRuntimePromptAdapter::dispatchAuthorized(
    SessionBindingID binding, std::string prompt, std::shared_ptr<ProviderEffectAuthorization> authorization,
    ProviderEffectScope requiredScope, CancellationToken cancellation) {
  // The selector pins the run to this one binding. Nothing is caught, since `reportedStartFailure`
  // is later asked about the error thrown here.
  co_return co_await runtime_->dispatchAuthorized(SessionBindingSelector::binding(std::move(binding)),
                                                  std::move(prompt), std::move(authorization), requiredScope,
                                                  std::move(cancellation));
}

Task<RuntimeDispatchReceipt> ConversationRuntimePromptAdapter::createAndDispatch(
    SessionProjectReference project, SessionProfile profile, std::string prompt,
    std::shared_ptr<ProviderEffectAuthorization> authorization) {
  // Hands back the runtime's own task without a coroutine frame here; no cancellation token is
  // taken, so the authorization is the only control passed along.
  return runtime_->createAndDispatch(std::move(project), std::move(profile), std::move(prompt),
                                     std::move(authorization));
}

Task<void> ConversationRuntimePromptAdapter::answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                                         std::string response,
                                                         std::shared_ptr<ProviderEffectAuthorization> authorization) {
  // The `nullopt` leaves the runtime's optional second argument unset, so `interactionID` alone
  // selects the question.
  return runtime_->answerBound(std::move(interactionID), std::nullopt, std::move(response), std::move(authorization));
}

Task<void> ConversationRuntimePromptAdapter::approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                                          std::string exactActionDigest,
                                                          std::shared_ptr<ProviderEffectAuthorization> authorization) {
  // The digest goes on unchanged and unchecked, so the caller must supply the one belonging to
  // this interaction.
  return runtime_->approveBound(std::move(interactionID), std::nullopt, std::move(exactActionDigest),
                                std::move(authorization));
}

}  // namespace roridud
