/*
 * Hands one run's task to its provider and turns whatever comes back into a state of the run.
 * dispatchTask passes the authorization checks, races the provider's answer against a timer and
 * gives the winner to handleAcknowledgement or settleDispatchError. An acknowledgement moves the
 * run on and replays the events that receive held back for it. An error either fails the run and
 * frees its lane, or, when the provider may have begun the work, goes down the uncertain path. Run
 * state changes under lock_; transitions are delivered and the lane kicked after the lock is
 * released.
 */
#include <exception>

#include "agents/model/SessionProviderError.hpp"
#include "base/Text.hpp"
#include "base/async/SleepFor.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "runtime/supervision/RunSupervisor.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

constexpr const char* dispatchLaneFailure = "The preceding provider dispatch outcome is uncertain.";
constexpr const char* rejectedByDefault = "The provider rejected the task.";
constexpr std::size_t safeFailureCharacters = 120;

// Covers U+3400 to U+9FFF, so one character such as U+4E2D in an English sentence is enough. Kana
// or Hangul alone do not count, and text that is not valid UTF-8 counts as having none, which
// selects the English sentence.
bool holdsIdeograph(std::string_view text) {
  const auto scalars = text::decodeUtf8(text);
  if (!scalars) return false;
  for (const char32_t scalar : *scalars) {
    if (scalar >= 0x3400 && scalar <= 0x9FFF) return true;
  }
  return false;
}

std::string trimmedOfWhiteSpace(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Blank text has no first character to start from, and substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// The error's own sentence, when its type has one meant for people.
std::string describedDetail(const std::exception_ptr& error) {
  if (!error) return rejectedByDefault;
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. Types not listed below give
    // the fixed sentence, so their own text does not reach the snapshot.
    std::rethrow_exception(error);
  } catch (const SessionProviderError& failure) {
    return failure.description();
  } catch (const SessionFabricError& failure) {
    return failure.description();
  } catch (const RunSupervisorError& failure) {
    return std::string(failure.description());
  } catch (const Error<ProviderEffectAuthorizationError>& failure) {
    return failure.message();
  } catch (...) {
    return rejectedByDefault;
  }
}

// A rejected dispatch's reason as the run's failure: the provider's own sentence when the speech gate finds it
// clean, else the fixed safety sentence; at most 120 characters on one line.
std::string rejectedDispatchFailure(const std::exception_ptr& error) {
  const std::string detail = describedDetail(error);
  const std::string composed = text::nfc(detail);
  bool safe = !SafeSpeechPolicy::classifyUnsafeContent(composed);
  if (safe) {
    const std::string normalized = SafeSpeechPolicy::normalizedUnicode(composed);
    // Normalizing can turn look-alike characters into ones the classifier recognises, so text that
    // changed is classified a second time; unchanged text keeps the first verdict.
    safe = normalized == composed || !SafeSpeechPolicy::classifyUnsafeContent(normalized);
  }
  std::string failure;
  if (safe) {
    failure = SafeSpeechPolicy::normalizedUnicode(detail);
  } else if (holdsIdeograph(detail)) {
    failure = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";
  } else {
    failure = "Sensitive or executable details are available only on the secure text surface.";
  }
  // The cut comes before the trim, so a blank left at the cut goes too: if character 120 is a
  // space, 119 characters or fewer remain. Length is counted in graphemes, not bytes.
  return trimmedOfWhiteSpace(text::graphemePrefix(failure, safeFailureCharacters));
}

}  // namespace

// Holds weak references across the wait and locks them again afterwards. If the supervisor or the
// run has gone by then, there is nothing left to settle and the coroutine just ends.
Task<void> RunSupervisor::dispatchTask(std::weak_ptr<RunSupervisor> weakSelf, std::weak_ptr<ManagedRun> weakRun,
                                       ProviderDispatchRequest request, CancellationToken cancellation) {
  std::exception_ptr error;
  std::optional<Future<ProviderDispatchAcknowledgement>> acknowledgement;
  CancellationSource deadline;
  {
    const auto self = weakSelf.lock();
    const auto run = weakRun.lock();
    if (!self || !run) co_return;
    try {
      cancellation.throwIfCancelled();
      run->effectAuthorization->requireActive();
      {
        std::lock_guard guard(self->lock_);
        // This is the last step before the provider is called. A throw here or in the two checks
        // above leaves `acknowledgement` empty, so the wait is skipped and the error goes straight
        // to settleDispatchError.
        self->authorizeProviderBoundaryLocked(run);
      }
      acknowledgement.emplace(self->startDispatchRace(run, request, deadline));
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Neither the supervisor nor the run is held while the provider decides.
  std::optional<ProviderDispatchAcknowledgement> accepted;
  if (acknowledgement) {
    try {
      accepted = co_await std::move(*acknowledgement);
    } catch (...) {
      error = std::current_exception();
    }
    // The race is decided whichever way the wait ended, so the timer need not run out its full
    // time.
    deadline.cancel();
  }
  const auto self = weakSelf.lock();
  const auto run = weakRun.lock();
  if (!self || !run) co_return;
  if (accepted) {
    self->handleAcknowledgement(*accepted, run, run->effectAuthorization);
  } else {
    self->settleDispatchError(error, run, request);
  }
}

// Shares lock_ with prepareInterruptLocked, which settles who comes first. If the interrupt does,
// cancelRequested is set and the throw stops the dispatch. If this does, the interrupt sees the
// boundary entered and leaves the provider task uncancelled, to be settled by its answer.
void RunSupervisor::authorizeProviderBoundaryLocked(const Run& run) {
  if (!isManagedLocked(run) || run->cancelRequested) {
    throw Error<ProviderEffectAuthorizationError>(ProviderEffectAuthorizationError::superseded);
  }
  run->providerBoundaryEntered = true;
}

// The provider's late answer, after the deadline won, settles nothing: the first outcome holds. The provider call
// itself cannot be withdrawn; what it already started is the retirement's to stop.
Future<ProviderDispatchAcknowledgement> RunSupervisor::startDispatchRace(const Run& run,
                                                                         const ProviderDispatchRequest& request,
                                                                         CancellationSource& deadline) {
  Promise<ProviderDispatchAcknowledgement> race;
  Future<ProviderDispatchAcknowledgement> first = race.future();
  // The weak reference lets a provider keep the sink without keeping the supervisor alive. Events
  // may arrive through it before the acknowledgement; receive holds those back.
  SessionProvider::EventSink sink = [weak = weak_from_this()](const ProviderEventEnvelope& event) {
    if (const auto self = weak.lock()) self->receive(event);
  };
  spawn<ProviderDispatchAcknowledgement>(
      taskExecutor_, run->provider->dispatch(request, std::move(sink)),
      [race](Outcome<ProviderDispatchAcknowledgement> outcome) mutable { (void)race.trySettle(std::move(outcome)); });
  spawn<void>(taskExecutor_,
              sleepFor(clock_, std::chrono::nanoseconds(dispatchAcknowledgementTimeoutNanoseconds_), deadline.token()),
              [race](Outcome<void> outcome) mutable {
                // A timer that ended in an error did not run out, so it must not be taken for an
                // acknowledgement timeout.
                if (outcome.hasError()) return;
                (void)race.trySettle(Outcome<ProviderDispatchAcknowledgement>::failure(std::make_exception_ptr(
                    RunSupervisorError(RunSupervisorError::Case::acknowledgementTimeout))));
              });
  return first;
}

// Sorts an error by whether the provider may have started the work. A timeout is uncertain and an
// explicit rejection is a definite no. For the rest, including a null error, it depends on whether
// the authorization has entered the dispatch effect.
void RunSupervisor::settleDispatchError(const std::exception_ptr& error, const Run& run,
                                        const ProviderDispatchRequest& request) {
  const auto uncertain = [&](const char* failure) {
    finishUncertainDispatch(run, prepareRetirementForUnacknowledgedOperation(*run, request.runID, request.operationID),
                            failure, dispatchLaneFailure);
  };
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RunSupervisorError& failure) {
    if (failure.kind() == RunSupervisorError::Case::acknowledgementTimeout) {
      uncertain("Provider dispatch acknowledgement timed out; its outcome is uncertain.");
      return;
    }
  } catch (const SessionProviderError& failure) {
    // An explicit rejection is settled here, ahead of the boundary check below, which would
    // otherwise call it uncertain because the dispatch had been entered.
    if (failure.kind() == SessionProviderError::Case::dispatchRejected) {
      handleDispatchFailure(error, run);
      return;
    }
  } catch (...) {
  }
  // Example: authorizeProviderBoundaryLocked throws because of a stop request. If the dispatch
  // effect was not entered, handleDispatchFailure settles the run as interrupted and its lane
  // moves on.
  if (run->effectAuthorization->hasEntered(ProviderEffectKind::dispatch)) {
    uncertain("Provider dispatch failed after the task-start boundary; its outcome is uncertain.");
  } else {
    handleDispatchFailure(error, run);
  }
}

void RunSupervisor::handleAcknowledgement(const ProviderDispatchAcknowledgement& ack, const Run& run,
                                          const std::shared_ptr<ProviderEffectAuthorization>& acknowledgementAuthorization) {
  Deliveries deliveries;
  bool finished = false;
  {
    std::unique_lock guard(lock_);
    if (!isManagedLocked(run)) return;
    run->providerTask.reset();
    if (ack.runID.rawValue() != run->snapshot.runID.rawValue() ||
        ack.operationID.rawValue() != run->snapshot.operationID.rawValue()) {
      // The identifiers are copied while lock_ is still held, because the calls below run after it
      // is released.
      const AgentRunID runID = run->snapshot.runID;
      const AgentOperationID operationID = run->snapshot.operationID;
      guard.unlock();
      finishUncertainDispatch(run, prepareRetirementForUnacknowledgedOperation(*run, runID, operationID),
                              "Provider acknowledgement identity mismatch; the dispatch outcome is uncertain.",
                              dispatchLaneFailure);
      return;
    }
    trace_.mark(RuntimeTraceStage::providerAccepted, ack.operationID.rawValue(), trace_.nowNanoseconds());
    // From here on receive applies events directly instead of holding them. The held ones are
    // replayed under this same hold of lock_, so no newer event can get in ahead of them.
    run->acknowledgement = ack;
    run->pendingSteerPredecessor.reset();
    if (acknowledgementAuthorization->isCancelled()) run->cancelRequested = true;
    // A stop asked for during the dispatch is carried out now that there is a provider run to
    // interrupt. The run is not announced as accepted, and finishInterrupt settles it later.
    if (run->cancelRequested) {
      guard.unlock();
      spawnInterruptAccepted(run, ack);
      return;
    }
    acknowledgementAuthorization->commit();

    AgentRunTransition accepted = advanceLocked(*run, AgentRunLifecycleState::providerAccepted);
    run->snapshot.providerRunID = ack.providerRunID;
    if (ack.sourceCursor) run->snapshot.sourceCursor = ack.sourceCursor;
    // advanceLocked built the transition before the provider's identifiers were stored, so its
    // snapshot is taken again. Without this, mayAnnounceStarted would find no provider run
    // identifier.
    accepted.current = run->snapshot;
    deliveries.emplace_back(run, std::move(accepted));
    // An interaction is already open here when receive had to show one before the acknowledgement.
    deliveries.emplace_back(run, advanceLocked(*run, run->activeInteraction ? AgentRunLifecycleState::waitingApproval
                                                                           : AgentRunLifecycleState::running));

    std::vector<ProviderEventEnvelope> replay = std::move(run->bufferedEvents);
    run->bufferedEvents.clear();
    // The terminal event was kept apart because the buffer was full, so it goes last.
    if (run->preAckTerminalEvent) replay.push_back(*run->preAckTerminalEvent);
    const std::optional<ProviderEventEnvelope> overflow = std::move(run->preAckOverflowInteraction);
    // Moving from an optional leaves it engaged, so the overflow has to be reset explicitly.
    run->preAckTerminalEvent.reset();
    run->preAckOverflowInteraction.reset();

    for (const ProviderEventEnvelope& event : replay) {
      const bool interaction = event.kind == AgentEventKind::question || event.kind == AgentEventKind::approval;
      // Interactions up to the one already shown are skipped, or an older question would replace
      // it as the open one. With an overflow at sequence 40, a held question at 12 is skipped and
      // one at 41 is replayed.
      if (overflow && interaction && event.operationID == overflow->operationID &&
          overflow->sourceSequence >= event.sourceSequence) {
        continue;
      }
      if (!settlesOpenInteractionLocked(event, *run)) continue;
      const AgentRunLifecycleState state = targetStateLocked(event, *run);
      deliveries.emplace_back(
          run, advanceLocked(*run, state, &event,
                             state == AgentRunLifecycleState::failed ? std::optional(event.safeDetail) : std::nullopt));
      // A terminal state ends the replay; held events after it are dropped.
      if (isTerminal(state)) {
        releaseLaneLocked(*run);
        archiveTerminalLocked(*run);
        finished = true;
        break;
      }
    }
  }
  deliverAll(std::move(deliveries));
  if (finished) kick(run->binding.id);
}

void RunSupervisor::handleDispatchFailure(const std::exception_ptr& error, const Run& run) {
  const std::string failure = rejectedDispatchFailure(error);
  AgentRunTransition settled;
  {
    std::lock_guard guard(lock_);
    if (!isManagedLocked(run)) return;
    run->providerTask.reset();
    // A requested stop outranks the error: the run ends as interrupted, without a failure text.
    settled = run->cancelRequested ? advanceLocked(*run, AgentRunLifecycleState::interrupted)
                                   : advanceLocked(*run, AgentRunLifecycleState::failed, nullptr, failure);
    releaseLaneLocked(*run);
    archiveTerminalLocked(*run);
  }
  deliver(settled, run);
  kick(run->binding.id);
}

}  // namespace roridud
