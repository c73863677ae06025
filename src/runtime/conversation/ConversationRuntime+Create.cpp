/*
 * Creates a provider session and sends it a first prompt, keeping a durable attempt record in step
 * with each stage. The record is saved as prepared before the provider is called, then moved on
 * when the session exists, when the dispatch is scheduled, or when either stage fails. One effect
 * authorization, bound to the combined create-then-dispatch scope, covers both stages. Writes to
 * the store run on the state queue, while the provider calls are awaited outside it.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/Text.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"

namespace roridud {

void ConversationRuntime::persistProviderCreateAttempt(const ProviderCreateAttemptRecord& attempt) {
  stateQueue_.sync([&] { persistProviderCreateAttemptLocked(attempt); });
}

// For callers already on the state queue, such as the preparing block in createAndDispatch. An
// attempt of another owner is refused before the store is touched.
void ConversationRuntime::persistProviderCreateAttemptLocked(const ProviderCreateAttemptRecord& attempt) {
  throwIfFatalLocked();
  if (attempt.ownerID != configuration_.identity.ownerID) {
    throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
  }
  store_.save(attempt);
}

Task<RuntimeDispatchReceipt> ConversationRuntime::createAndDispatch(
    SessionProjectReference project, SessionProfile profile, std::string prompt,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization, CancellationToken cancellation) {
  // Keeps the runtime alive while the coroutine is suspended, even if its callers let go of it.
  const std::shared_ptr<ConversationRuntime> self = shared_from_this();
  cancellation.throwIfCancelled();
  effectAuthorization->bind(ProviderEffectScope::createThenDispatch);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  if (text::trimmed(prompt).empty()) throw ConversationRuntimeError(ConversationRuntimeError::Case::emptyPrompt);

  const auto persist = [&](const ProviderCreateAttemptRecord& written) { persistProviderCreateAttempt(written); };
  // Written before the provider is asked: a session the provider may create is never unaccounted for.
  ProviderCreateAttemptRecord attempt = stateQueue_.sync([&] {
    throwIfFatalLocked();
    ProviderCreateAttemptRecord prepared = ProviderCreateAttemptRecord::prepared(
        StableRuntimeID<ProviderCreateAttemptIDScope>(Uuid::random().lowercaseString()),
        configuration_.identity.ownerID, *effectAuthorization, profile, project, configuration_.now());
    persistProviderCreateAttemptLocked(prepared);
    return prepared;
  });

  std::optional<SessionBinding> binding;
  std::exception_ptr creationError;
  try {
    binding = co_await fabric_->create(project, profile, effectAuthorization, cancellation);
  } catch (...) {
    creationError = std::current_exception();
  }
  if (creationError) {
    persist(attempt.afterCreationFailed(*effectAuthorization, configuration_.now()));
    std::rethrow_exception(creationError);
  }
  // The provider's session identifier is on file before dispatch begins, so a dispatch that fails
  // still leaves a record of which session was created.
  attempt = attempt.afterSessionCreated(binding->providerSessionID, *effectAuthorization, configuration_.now());
  persist(attempt);

  std::exception_ptr dispatchError;
  try {
    cancellation.throwIfCancelled();
    effectAuthorization->requireActive();
    RuntimeDispatchReceipt receipt =
        co_await dispatchAuthorized(SessionBindingSelector::binding(binding->id), prompt, effectAuthorization,
                                    ProviderEffectScope::createThenDispatch, cancellation);
    persist(attempt.afterDispatchScheduled(configuration_.now()));
    co_return receipt;
  } catch (...) {
    dispatchError = std::current_exception();
  }
  // `attempt` still holds what afterSessionCreated returned, since later states are persisted
  // without being assigned to it. If that is already abandoned, no second abandonment is written.
  if (attempt.state != ProviderCreateAttemptState::abandoned) persist(attempt.abandonedAfterCreation(configuration_.now()));
  std::rethrow_exception(dispatchError);
}

}  // namespace roridud
