/*
 * Passes the owner's answers, approvals and stop requests on to the provider. answer and approve
 * share interact, which matches the request against the open interaction, calls the provider
 * without holding lock_ and then resumes the run if the interaction is still open. interrupt first
 * tries to recover a frozen lane. Otherwise prepareInterruptLocked decides by how far the run has
 * come: a queued run is settled on the spot, an acknowledged one is interrupted at the provider,
 * and one being dispatched is left to the dispatch code.
 */
#include "runtime/supervision/RunSupervisor.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"

namespace roridud {

// What tells an answer from an approval; every other step is the same.
struct RunSupervisor::InteractionKind {
  // The scope the authorization is bound to, and below it the single effect it must permit next.
  ProviderEffectScope scope;
  ProviderEffectKind effect;
  // The capability bit the run's provider must have.
  std::uint16_t capability;
  // The kind of event that must have opened the interaction. It also decides which schema is
  // accepted and which provider method is called.
  AgentEventKind pending;
};

namespace {

constexpr const char* cancellationFailure = "Provider cancellation outcome is uncertain.";
constexpr const char* cancellationLaneFailure = "The preceding provider cancellation outcome is uncertain.";

[[noreturn]] void refuse(RunSupervisorError::Case kind) { throw RunSupervisorError(kind); }

}  // namespace

Task<void> RunSupervisor::answer(AgentRunID runID, SessionBindingID bindingID, AgentOperationID operationID,
                                 std::string requestID, std::string actionClass, std::int64_t generation,
                                 ProviderInteractionSchema interactionSchema, std::string turn,
                                 std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                 CancellationToken cancellation) {
  // Static because interact takes it by reference and still reads it after suspending.
  static const InteractionKind answering{ProviderEffectScope::answer, ProviderEffectKind::answer,
                                         SessionProviderCapabilities::answer, AgentEventKind::question};
  co_await interact(answering, std::move(runID), std::move(bindingID), std::move(operationID), std::move(requestID),
                    std::move(actionClass), generation, std::move(interactionSchema), std::move(turn),
                    std::move(effectAuthorization), std::move(cancellation));
}

Task<void> RunSupervisor::approve(AgentRunID runID, SessionBindingID bindingID, AgentOperationID operationID,
                                  std::string requestID, std::string actionClass, std::int64_t generation,
                                  ProviderInteractionSchema interactionSchema,
                                  std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                  CancellationToken cancellation) {
  static const InteractionKind approving{ProviderEffectScope::approve, ProviderEffectKind::approve,
                                         SessionProviderCapabilities::approve, AgentEventKind::approval};
  // An approval has no text, so the turn is empty; interact does not read it for this kind.
  co_await interact(approving, std::move(runID), std::move(bindingID), std::move(operationID), std::move(requestID),
                    std::move(actionClass), generation, std::move(interactionSchema), {},
                    std::move(effectAuthorization), std::move(cancellation));
}

// Runs from the cheapest checks to the provider call: authorization, then the form of the request,
// then its match with the run under lock_. A refusal throws before the provider is reached and
// leaves the open interaction as it was.
Task<void> RunSupervisor::interact(const InteractionKind& kind, AgentRunID runID, SessionBindingID bindingID,
                                   AgentOperationID operationID, std::string requestID, std::string actionClass,
                                   std::int64_t generation, ProviderInteractionSchema interactionSchema,
                                   std::string turn, std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                   CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  effectAuthorization->bind(kind.scope);
  // Cancellation is looked at again between the steps, so one that arrives during them still stops
  // the request before the provider is called.
  cancellation.throwIfCancelled();
  effectAuthorization->requireNextEffect(kind.effect);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  const bool questionSchema = kind.pending == AgentEventKind::question;
  // Generation 0 is accepted and negative ones are not. Empty identifiers are refused here because
  // targetStateLocked stores "" for those an event lacked, and the comparison below would then
  // match.
  if (requestID.empty() || actionClass.empty() || generation < 0 || !interactionSchema.permitsInlineAction() ||
      interactionSchema.isQuestion() != questionSchema) {
    refuse(RunSupervisorError::Case::interactionIdentityMismatch);
  }

  Run run;
  ProviderApprovalRequest request;
  {
    std::lock_guard guard(lock_);
    const auto found = runs_.find(runID);
    if (found == runs_.end()) refuse(RunSupervisorError::Case::runNotFound);
    run = found->second;
    // A run can be waiting before its acknowledgement, when receive showed an interaction early.
    // It cannot be answered until the acknowledgement has arrived.
    if (run->snapshot.state != AgentRunLifecycleState::waitingApproval || run->cancelRequested ||
        !run->acknowledgement) {
      refuse(RunSupervisorError::Case::runNotActive);
    }
    if (!(run->binding.id == bindingID) || !(run->snapshot.bindingID == bindingID) ||
        !(run->snapshot.operationID == operationID) || !(run->acknowledgement->operationID == operationID)) {
      refuse(RunSupervisorError::Case::interactionIdentityMismatch);
    }
    if (!run->provider->capabilities().contains(kind.capability)) {
      refuse(RunSupervisorError::Case::interactionUnsupported);
    }
    const std::optional<ActiveInteraction>& pending = run->activeInteraction;
    // The whole identity has to match, not just the request, so an answer meant for a replaced
    // interaction is refused.
    if (!pending || pending->kind != kind.pending || !(pending->operationID == operationID) ||
        pending->requestID != requestID || pending->actionClass != actionClass || !pending->interactionSchema ||
        !(*pending->interactionSchema == interactionSchema)) {
      refuse(RunSupervisorError::Case::interactionIdentityMismatch);
    }
    // Filled in under lock_, so that the provider call below does not read run state which may
    // change meanwhile.
    request = ProviderApprovalRequest{.binding = run->binding,
                                      .taskID = run->snapshot.taskID,
                                      .runID = runID,
                                      .operationID = operationID,
                                      .requestID = requestID,
                                      .actionClass = actionClass,
                                      .generation = generation,
                                      .interactionSchema = interactionSchema,
                                      .authorization = effectAuthorization};
  }
  bindCancellation(effectAuthorization, runID);
  // Time has passed since the first checks, so cancellation and authorization are tested once more
  // just before the provider is called.
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  if (kind.pending == AgentEventKind::question) {
    // lock_ is not held during the wait, so events for the run are still received. If the provider
    // throws, the resume below is skipped and the interaction stays open.
    co_await run->provider->answer(std::move(request), std::move(turn));
  } else {
    co_await run->provider->approve(std::move(request));
  }
  resumeAfterInteraction(run, operationID, requestID, actionClass, interactionSchema);
}

// The same match that interact makes, given as a yes or no instead of a throw; a change to one
// belongs in the other. The result holds only for the moment lock_ was held, which is why interact
// tests it all again.
bool RunSupervisor::awaitsInteraction(const AgentRunID& runID, const SessionBindingID& bindingID,
                                      const AgentOperationID& operationID, const std::string& requestID,
                                      const std::string& actionClass, AgentEventKind kind,
                                      const ProviderInteractionSchema& interactionSchema,
                                      std::uint16_t capability) const {
  std::lock_guard guard(lock_);
  const auto found = runs_.find(runID);
  if (found == runs_.end()) return false;
  const ManagedRun& run = *found->second;
  const std::optional<ActiveInteraction>& pending = run.activeInteraction;
  return !isTerminal(run.snapshot.state) && !run.cancelRequested &&
         run.snapshot.state == AgentRunLifecycleState::waitingApproval && run.binding.id == bindingID &&
         run.snapshot.bindingID == bindingID && run.snapshot.operationID == operationID && run.acknowledgement &&
         run.acknowledgement->operationID == operationID && run.provider->capabilities().contains(capability) &&
         pending && pending->kind == kind && pending->operationID == operationID && pending->requestID == requestID &&
         pending->actionClass == actionClass && pending->interactionSchema == std::optional(interactionSchema);
}

// Matches the interaction a second time, because the run may have changed while the provider was
// working. Without this, a new question that arrived meanwhile would be closed by the answer to
// the old one.
void RunSupervisor::resumeAfterInteraction(const Run& run, const AgentOperationID& operationID,
                                           const std::string& requestID, const std::string& actionClass,
                                           const ProviderInteractionSchema& interactionSchema) {
  AgentRunTransition resumed;
  {
    std::lock_guard guard(lock_);
    const std::optional<ActiveInteraction>& pending = run->activeInteraction;
    // An event admitted meanwhile has already moved the run on.
    if (!isManagedLocked(run) || run->snapshot.state != AgentRunLifecycleState::waitingApproval ||
        !(run->snapshot.operationID == operationID) || !pending || !(pending->operationID == operationID) ||
        pending->requestID != requestID || pending->actionClass != actionClass ||
        pending->interactionSchema != std::optional(interactionSchema)) {
      return;
    }
    // Closing the interaction and moving to running happen under one hold of lock_, so no one sees
    // a running run with a question still open.
    run->activeInteraction.reset();
    resumed = advanceLocked(*run, AgentRunLifecycleState::running);
  }
  deliver(resumed, run);
}

Task<void> RunSupervisor::interrupt(AgentRunID runID) {
  // A run that froze its lane is dealt with first. If this releases the lane, the lane is kicked
  // and the work is done; if the lane stays frozen, the caller gets an error naming the binding.
  const FrozenLaneRecoveryAttempt attempt = recoverFrozenLaneAfterUserInterrupt(runID);
  if (attempt.outcome == FrozenLaneRecovery::released) {
    kick(*attempt.bindingID);
    co_return;
  }
  if (attempt.outcome == FrozenLaneRecovery::stillFrozen) throw RunSupervisorError::bindingLaneFrozen(*attempt.bindingID);

  std::optional<InterruptPreparation> preparation;
  {
    std::lock_guard guard(lock_);
    preparation = prepareInterruptLocked(runID, true);
  }
  if (!preparation) co_return;
  // Called without lock_ and before the provider is approached, and only for the first stop
  // request of a run.
  if (stopRequested_) stopRequested_(runID);
  // A task that has not reached the provider boundary can simply be cancelled. Past that point its
  // answer is awaited, since the provider may already be working.
  if (preparation->cancelProviderTask && preparation->providerTask) preparation->providerTask->cancel();
  if (preparation->queuedTransition) {
    deliver(*preparation->queuedTransition, preparation->target);
  } else if (preparation->acknowledgement) {
    co_await interruptAccepted(weak_from_this(), preparation->target, *preparation->acknowledgement);
  }
  // Otherwise the run is being dispatched: the dispatch sees the request and settles it.
}

// Marks the run as cancelled and reports what is left to do. An empty result means nothing is: the
// run has ended or a stop was already asked for. An unknown run throws, unless it is a recovered
// one that had already ended.
std::optional<RunSupervisor::InterruptPreparation> RunSupervisor::prepareInterruptLocked(const AgentRunID& runID,
                                                                                        bool userInitiated) {
  const auto found = runs_.find(runID);
  if (found == runs_.end()) {
    if (const auto retained = recoveredRuns_.find(runID);
        retained != recoveredRuns_.end() && isTerminal(retained->second.state)) {
      return std::nullopt;
    }
    refuse(RunSupervisorError::Case::runNotFound);
  }
  const Run run = found->second;
  if (isTerminal(run->snapshot.state)) return std::nullopt;
  // Set before the early return below, so a user's stop is noted even when something else
  // cancelled the run first. receive reads this flag when it decides whether to release a frozen
  // lane.
  if (userInitiated) run->userInterruptRequested = true;
  // Only the first request finds false here and goes on, so a run is not interrupted twice.
  if (std::exchange(run->cancelRequested, true)) return std::nullopt;

  InterruptPreparation preparation{.target = run,
                                   .queuedTransition = std::nullopt,
                                   .acknowledgement = run->acknowledgement,
                                   .providerTask = run->providerTask,
                                   .cancelProviderTask = !run->providerBoundaryEntered};
  const auto lane = lanes_.find(run->binding.id);
  // The lane's active run has no transition yet: its dispatch or the provider's interrupt will
  // settle it.
  if (lane != lanes_.end() && lane->second.active && *lane->second.active == runID) return preparation;

  if (lane != lanes_.end()) {
    // A run that is not active in its lane has nothing to stop at the provider. It leaves the
    // queue, and the lane entry goes too once it has no active run, no queue and no freeze to
    // remember.
    std::erase(lane->second.queued, runID);
    if (!lane->second.active && lane->second.queued.empty() && !lane->second.frozen) lanes_.erase(lane);
  }
  preparation.queuedTransition = advanceLocked(*run, AgentRunLifecycleState::interrupted);
  archiveTerminalLocked(*run);
  return preparation;
}

void RunSupervisor::spawnInterruptAccepted(const Run& run, const ProviderDispatchAcknowledgement& acknowledgement) {
  // Spawned rather than awaited because handleAcknowledgement, which calls this for a stop that
  // came before the acknowledgement, is not a coroutine.
  spawn(taskExecutor_, interruptAccepted(weak_from_this(), run, acknowledgement));
}

Task<void> RunSupervisor::interruptAccepted(std::weak_ptr<RunSupervisor> weakSelf, std::weak_ptr<ManagedRun> weakRun,
                                            ProviderDispatchAcknowledgement acknowledgement) {
  std::shared_ptr<SessionProvider> provider;
  AgentRunID runID;
  {
    const auto self = weakSelf.lock();
    const auto run = weakRun.lock();
    if (!self || !run) co_return;
    // The provider is held on its own, so the wait below keeps neither the supervisor nor the run
    // alive.
    provider = run->provider;
    std::lock_guard guard(self->lock_);
    runID = run->snapshot.runID;
  }
  bool accepted = true;
  try {
    co_await provider->interrupt(runID, acknowledgement.providerRunID, acknowledgement.operationID);
  } catch (...) {
    // Any error leaves it unknown whether the provider stopped, so finishInterrupt treats the run
    // as ambiguous rather than interrupted.
    accepted = false;
  }
  const auto self = weakSelf.lock();
  const auto run = weakRun.lock();
  if (!self || !run) co_return;
  self->finishInterrupt(run, !accepted);
}

// Settles the run after the provider's interrupt has returned or failed. A failed one takes the
// same uncertain path as an unacknowledged dispatch, with the cancellation texts.
void RunSupervisor::finishInterrupt(const Run& run, bool ambiguous) {
  if (ambiguous) {
    AgentRunID runID;
    AgentOperationID operationID;
    {
      std::lock_guard guard(lock_);
      runID = run->snapshot.runID;
      operationID = run->snapshot.operationID;
    }
    finishUncertainDispatch(run, prepareRetirementForUnacknowledgedOperation(*run, runID, operationID),
                            cancellationFailure, cancellationLaneFailure);
    return;
  }
  AgentRunTransition interrupted;
  {
    std::lock_guard guard(lock_);
    // An event may have ended the run while the interrupt was under way; that outcome stands and
    // nothing more is delivered.
    if (!isManagedLocked(run)) return;
    interrupted = advanceLocked(*run, AgentRunLifecycleState::interrupted);
    releaseLaneLocked(*run);
    archiveTerminalLocked(*run);
  }
  deliver(interrupted, run);
  // Kicked after the lane was released above and the transition handed over, so that the next
  // queued run can start.
  kick(run->binding.id);
}

}  // namespace roridud
