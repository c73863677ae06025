/*
 * Admits runs into one lane per session binding, starts them one at a time per lane and retains
 * the snapshots of ended runs. start resolves the binding through the fabric, registers the run in
 * runs_ and queues it; kick takes the head of an idle lane, marks it active and spawns its
 * dispatch. Ended runs move from runs_ to recoveredRuns_, where pruning drops old ones. lock_
 * guards these maps and Locked methods expect it to be held, while deliveries, spawning and
 * cancelling happen after it is released.
 */
#include "runtime/supervision/RunSupervisor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Uuid.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"

namespace roridud {

namespace {

constexpr std::uint64_t minimumAcknowledgementTimeout = 10'000'000;
constexpr std::uint64_t maximumAcknowledgementTimeout = 86'400'000'000'000;

// An ambiguous run is not evictable: awaitsUserReleaseLocked and
// recoverFrozenLaneAfterUserInterrupt need its retained snapshot to release a frozen lane, so
// dropping it would leave the lane stuck.
bool isEvictable(AgentRunLifecycleState state) {
  return state == AgentRunLifecycleState::completed || state == AgentRunLifecycleState::failed ||
         state == AgentRunLifecycleState::interrupted;
}

}  // namespace

RunSupervisor::ManagedRun::ManagedRun(SessionBinding binding, std::shared_ptr<SessionProvider> provider,
                                      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                      std::string prompt, TransitionHandler handler, AgentRunSnapshot snapshot,
                                      std::size_t maximumPendingDeliveries)
    : binding(std::move(binding)),
      provider(std::move(provider)),
      effectAuthorization(std::move(effectAuthorization)),
      prompt(std::move(prompt)),
      handler(std::move(handler)),
      snapshot(std::move(snapshot)),
      maximumPendingDeliveries(maximumPendingDeliveries) {}

// The supervisor must be owned by a shared_ptr, because weak_from_this otherwise yields an empty
// pointer and the cancellation handlers built on it would do nothing.
std::shared_ptr<RunSupervisor> RunSupervisor::make(Configuration configuration) {
  return std::shared_ptr<RunSupervisor>(new RunSupervisor(std::move(configuration)));
}

// callbackQueue is dereferenced only when no shared queue is given, so one of the two must be set;
// taskExecutor and clock are dereferenced in every case. The run ID factory gets no default here,
// unlike the operation ID factory and now.
RunSupervisor::RunSupervisor(Configuration configuration)
    : fabric_(std::move(configuration.fabric)),
      sharedCallbackQueue_(std::move(configuration.sharedCallbackQueue)),
      callbackQueue_(sharedCallbackQueue_ ? *sharedCallbackQueue_ : *configuration.callbackQueue),
      taskExecutor_(*configuration.taskExecutor),
      clock_(*configuration.clock),
      trace_(configuration.trace != nullptr ? *configuration.trace : RuntimeTrace::shared()),
      runIDFactory_(std::move(configuration.runIDFactory)),
      operationIDFactory_(configuration.operationIDFactory
                              ? std::move(configuration.operationIDFactory)
                              : OperationIDFactory([] { return AgentOperationID("op_" + Uuid::random().lowercaseString()); })),
      now_(configuration.now ? std::move(configuration.now)
                             : NowFunction([clock = configuration.clock] { return clock->wallNow(); })),
      maximumPreAckEvents_(configuration.maximumPreAckEvents),
      maximumQueuedPerBinding_(configuration.maximumQueuedPerBinding),
      maximumManagedRuns_(configuration.maximumManagedRuns),
      maximumPendingDeliveries_(configuration.maximumPendingDeliveries),
      maximumRetainedTerminalRuns_(configuration.maximumRetainedTerminalRuns),
      maximumCheckpointRuns_(configuration.maximumCheckpointRuns),
      dispatchAcknowledgementTimeoutNanoseconds_(
          acknowledgementTimeoutNanoseconds(configuration.dispatchAcknowledgementTimeout)),
      steerAcknowledgementTimeoutNanoseconds_(
          acknowledgementTimeoutNanoseconds(configuration.steerAcknowledgementTimeout)),
      stopRequested_(std::move(configuration.stopRequested)) {}

RunSupervisor::~RunSupervisor() = default;

// Turns seconds into whole nanoseconds within the two limits: 2.5 gives 2,500,000,000, 0.005 gives
// 10,000,000 and 100,000 gives 86,400,000,000,000. NaN is tested first because ordered comparisons
// with it are false, so it would otherwise slip past the limits to the integer cast.
std::uint64_t RunSupervisor::acknowledgementTimeoutNanoseconds(double seconds) {
  if (std::isnan(seconds)) return minimumAcknowledgementTimeout;
  if (std::isinf(seconds)) return seconds > 0 ? maximumAcknowledgementTimeout : minimumAcknowledgementTimeout;
  if (seconds < 0.01) return minimumAcknowledgementTimeout;
  const double nanoseconds = std::floor(std::min(seconds, 86'400.0) * 1'000'000'000.0);
  if (nanoseconds >= static_cast<double>(maximumAcknowledgementTimeout)) return maximumAcknowledgementTimeout;
  return static_cast<std::uint64_t>(nanoseconds);
}

std::optional<AgentRunSnapshot> RunSupervisor::snapshot(const AgentRunID& runID) const {
  std::lock_guard guard(lock_);
  if (const auto run = runs_.find(runID); run != runs_.end()) return run->second->snapshot;
  if (const auto retained = recoveredRuns_.find(runID); retained != recoveredRuns_.end()) return retained->second;
  return std::nullopt;
}

std::int64_t RunSupervisor::confirmationWatcherStartsForTesting() const {
  std::lock_guard guard(lock_);
  return confirmationWatcherStarts_;
}

Task<AgentRunID> RunSupervisor::start(AgentTaskID taskID, SessionBindingSelector selector, std::string prompt,
                                      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                      TransitionHandler onTransition, CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  effectAuthorization->requireNextEffect(ProviderEffectKind::dispatch);
  // The caller giving up while the binding is resolved or the run admitted withdraws the authorization, which
  // reaches the run once it is bound to it.
  CancellationRegistration withdraw = cancellation.onCancel([effectAuthorization] { effectAuthorization->cancel(); });
  // Awaiting the inner task here, instead of returning it, keeps withdraw alive until
  // startAuthorized has finished.
  co_return co_await startAuthorized(std::move(taskID), std::move(selector), std::move(prompt), effectAuthorization,
                                     std::move(onTransition), cancellation);
}

Task<AgentRunID> RunSupervisor::startAuthorized(AgentTaskID taskID, SessionBindingSelector selector,
                                                std::string prompt,
                                                std::shared_ptr<ProviderEffectAuthorization> dispatchAuthorization,
                                                TransitionHandler onTransition, CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  dispatchAuthorization->requireActive();
  SessionFabric::Prepared prepared = co_await fabric_->prepare(std::move(selector));
  // Both checks are repeated because a cancellation may have come while prepare was suspended. No
  // ID has been drawn and no run registered yet, so leaving here has no admission to undo.
  cancellation.throwIfCancelled();
  dispatchAuthorization->requireActive();

  const AgentRunID runID = runIDFactory_();
  const AgentOperationID operationID = operationIDFactory_();
  const Date admittedAt = now_();
  AgentRunSnapshot first{.runID = runID,
                         .taskID = std::move(taskID),
                         .bindingID = prepared.binding.id,
                         .providerID = prepared.binding.providerID,
                         .providerSessionID = prepared.binding.providerSessionID,
                         .operationID = operationID,
                         .providerCapabilities = prepared.binding.capabilities,
                         .state = AgentRunLifecycleState::queued,
                         .providerRunID = std::nullopt,
                         .sourceCursor = std::nullopt,
                         .revision = 0,
                         .createdAt = admittedAt,
                         .updatedAt = admittedAt,
                         .safeFailure = std::nullopt};
  const SessionBindingID bindingID = prepared.binding.id;
  auto run = std::make_shared<ManagedRun>(std::move(prepared.binding), std::move(prepared.provider),
                                          dispatchAuthorization, std::move(prompt), std::move(onTransition), first,
                                          maximumPendingDeliveries_);
  {
    std::lock_guard guard(lock_);
    admitLocked(run);
  }
  deliver(AgentRunTransition{.previous = std::nullopt, .current = std::move(first), .providerEvent = {}, .deliverySequence = 0},
          run);
  // Comes after admission because an authorization that is already cancelled calls the handler at
  // once, and the handler refers to the run by its ID.
  bindCancellation(dispatchAuthorization, runID);
  if (cancellation.isCancelled()) dispatchAuthorization->cancel();
  kick(bindingID);
  co_return runID;
}

// Works on a copy of the lane and writes it back last, so a refused run is neither registered nor
// queued. The queue limit leaves out the active run: with a limit of 2, one active and two waiting
// runs fit, and the next is refused.
void RunSupervisor::admitLocked(const Run& run) {
  const SessionBindingID& bindingID = run->binding.id;
  if (runs_.size() >= maximumManagedRuns_) {
    throw RunSupervisorError(RunSupervisorError::Case::globalRunCapacityExceeded);
  }
  BindingLane lane;
  if (const auto found = lanes_.find(bindingID); found != lanes_.end()) lane = found->second;
  if (lane.frozen) throw RunSupervisorError::bindingLaneFrozen(bindingID);
  if (lane.queued.size() >= maximumQueuedPerBinding_) throw RunSupervisorError::bindingQueueFull(bindingID);
  // Reserves one slot for the new run, evicting old snapshots if needed; false means that eviction
  // could not make enough room.
  if (!pruneRetainedSnapshotsLocked(1)) throw RunSupervisorError(RunSupervisorError::Case::globalRunCapacityExceeded);
  runs_.emplace(run->snapshot.runID, run);
  lane.queued.push_back(run->snapshot.runID);
  lanes_[bindingID] = std::move(lane);
}

// Compares the pointer as well as the ID, so a caller holding an archived run, or another object
// under the same ID, gets false.
bool RunSupervisor::isManagedLocked(const Run& run) const {
  const auto found = runs_.find(run->snapshot.runID);
  return found != runs_.end() && found->second == run && !isTerminal(run->snapshot.state);
}

// Changes the run in place and returns a transition with a copy, which can be delivered after
// lock_ is released. It does not check whether the step is legal. A nullopt failure clears an
// earlier text, while an event without a cursor keeps the old cursor. Example: kick takes a run
// from queued at revision 0 to starting at revision 1.
AgentRunTransition RunSupervisor::advanceLocked(ManagedRun& run, AgentRunLifecycleState state,
                                                const ProviderEventEnvelope* event,
                                                std::optional<std::string> failure) {
  const AgentRunLifecycleState previous = run.snapshot.state;
  AgentRunSnapshot& next = run.snapshot;
  next.state = state;
  if (event != nullptr && event->sourceCursor) next.sourceCursor = event->sourceCursor;
  next.revision += 1;
  next.updatedAt = now_();
  next.safeFailure = std::move(failure);
  return AgentRunTransition{.previous = previous,
                            .current = next,
                            .providerEvent = event != nullptr ? std::optional(*event) : std::nullopt,
                            .deliverySequence = 0};
}

// Starts at most one run and returns early if the lane is missing, frozen, busy or empty. Popping
// the head and setting active happen under one lock, so parallel kicks cannot start two runs on a
// lane.
void RunSupervisor::kick(const SessionBindingID& bindingID) {
  Run run;
  AgentRunTransition starting;
  {
    std::lock_guard guard(lock_);
    const auto lane = lanes_.find(bindingID);
    if (lane == lanes_.end() || lane->second.frozen || lane->second.active || lane->second.queued.empty()) return;
    const AgentRunID next = lane->second.queued.front();
    const auto found = runs_.find(next);
    lane->second.queued.pop_front();
    if (found == runs_.end()) {
      if (lane->second.queued.empty()) lanes_.erase(lane);
      return;
    }
    run = found->second;
    lane->second.active = next;
    lane->second.frozen = false;
    starting = advanceLocked(*run, AgentRunLifecycleState::starting);
  }
  ProviderDispatchRequest request{.binding = run->binding,
                                  .taskID = starting.current.taskID,
                                  .runID = starting.current.runID,
                                  .operationID = starting.current.operationID,
                                  .prompt = run->prompt,
                                  .authorization = run->effectAuthorization};
  deliver(std::move(starting), run);
  CancellationSource dispatchCancellation;
  spawn(taskExecutor_, dispatchTask(weak_from_this(), run, std::move(request), dispatchCancellation.token()));
  // The run may end between the spawn and this lock, when providerTask was not yet there to
  // cancel. The flag then stays true and the dispatch is cancelled below; for a live run it
  // follows cancelRequested, which may have been set in the same gap.
  bool cancelAtOnce = true;
  {
    std::lock_guard guard(lock_);
    if (isManagedLocked(run)) {
      run->providerTask = dispatchCancellation;
      cancelAtOnce = run->cancelRequested;
    }
  }
  if (cancelAtOnce) dispatchCancellation.cancel();
}

// Evicts the oldest evictable snapshots until both limits hold or none are left, and returns
// whether the checkpoint total fits. Example: 4 live, 6 retained and 1 reserved make 11 against a
// checkpoint limit of 10, so one is evicted and 4 + 5 + 1 = 10 fits. If all 6 were ambiguous, none
// could go and the result would be false.
bool RunSupervisor::pruneRetainedSnapshotsLocked(std::ptrdiff_t reservingSnapshotSlots) {
  const std::size_t reserve = static_cast<std::size_t>(std::max<std::ptrdiff_t>(reservingSnapshotSlots, 0));
  std::vector<const AgentRunSnapshot*> evictable;
  for (const auto& [runID, retained] : recoveredRuns_) {
    if (isEvictable(retained.state)) evictable.push_back(&retained);
  }
  std::size_t remaining = evictable.size();
  std::vector<AgentRunID> evicted;
  // The pointers point into the map: the evicted entries are erased after the walk.
  const auto overCapacity = [&] {
    return remaining > maximumRetainedTerminalRuns_ ||
           runs_.size() + recoveredRuns_.size() - evicted.size() + reserve > maximumCheckpointRuns_;
  };
  if (overCapacity()) {
    // The run ID breaks ties between equal times, so the choice does not depend on map order.
    std::sort(evictable.begin(), evictable.end(), [](const AgentRunSnapshot* a, const AgentRunSnapshot* b) {
      if (a->updatedAt != b->updatedAt) return a->updatedAt < b->updatedAt;
      if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
      return a->runID.rawValue() < b->runID.rawValue();
    });
    for (const AgentRunSnapshot* oldest : evictable) {
      if (!overCapacity()) break;
      evicted.push_back(oldest->runID);
      --remaining;
    }
    for (const AgentRunID& runID : evicted) recoveredRuns_.erase(runID);
  }
  return runs_.size() + recoveredRuns_.size() + reserve <= maximumCheckpointRuns_;
}

// The caller must hold its own Run pointer, since the erase can drop the last other one and
// members are cleared after it. The pruning result can be ignored because moving a run from live
// to retained does not raise the total.
void RunSupervisor::archiveTerminalLocked(ManagedRun& run) {
  if (!isTerminal(run.snapshot.state)) return;
  recoveredRuns_.insert_or_assign(run.snapshot.runID, run.snapshot);
  runs_.erase(run.snapshot.runID);
  (void)pruneRetainedSnapshotsLocked(0);
  run.prompt.clear();
  run.acknowledgement.reset();
  run.bufferedEvents.clear();
  run.preAckTerminalEvent.reset();
  run.pendingSteerPredecessor.reset();
}

// Leaves the lane alone if another run is active. An empty, unfrozen lane is erased; one with
// waiting runs or a freeze stays with active cleared, because erasing a frozen lane would let
// admitLocked accept new runs. It starts nothing itself, so waiting runs need a kick afterwards.
void RunSupervisor::releaseLaneLocked(const ManagedRun& run) {
  const auto lane = lanes_.find(run.binding.id);
  if (lane == lanes_.end()) return;
  if (lane->second.active && !(*lane->second.active == run.snapshot.runID)) return;
  if (lane->second.queued.empty() && !lane->second.frozen) {
    lanes_.erase(lane);
  } else {
    lane->second.active.reset();
  }
}

void RunSupervisor::bindCancellation(const std::shared_ptr<ProviderEffectAuthorization>& authorization,
                                     const AgentRunID& runID) {
  // Runs at once, outside the authorization's lock, when the authorization was already cancelled.
  (void)authorization->addCancellationHandler([weak = weak_from_this(), runID] {
    // The weak pointer keeps an authorization that outlives its callers from extending the
    // supervisor's life.
    if (auto self = weak.lock()) self->cancelFromAuthorization(runID);
  });
}

// prepareInterruptLocked decides under lock_ what has to happen; the cancel, the delivery and the
// spawn then run without it. A RunSupervisorError ends the call quietly, as no caller waits for a
// result. A queued transition takes precedence over an acknowledgement.
void RunSupervisor::cancelFromAuthorization(const AgentRunID& runID) {
  std::optional<InterruptPreparation> preparation;
  {
    std::lock_guard guard(lock_);
    try {
      preparation = prepareInterruptLocked(runID, false);
    } catch (const RunSupervisorError&) {
      return;
    }
  }
  if (!preparation) return;
  if (preparation->cancelProviderTask && preparation->providerTask) preparation->providerTask->cancel();
  if (preparation->queuedTransition) {
    deliver(*preparation->queuedTransition, preparation->target);
  } else if (preparation->acknowledgement) {
    spawnInterruptAccepted(preparation->target, *preparation->acknowledgement);
  }
}

}  // namespace roridud
