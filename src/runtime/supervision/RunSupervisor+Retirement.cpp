/*
 * Settles dispatches whose outcome cannot be known: runs that shared the provider transport end as
 * ambiguous, their binding lanes freeze, and a record in recoverableFrozenRuns_ tracks how each
 * lane may open again. finishUncertainDispatch writes the records, calls the provider's retirement
 * callbacks outside lock_ and stores the result. A lane is released once the retirement is proven
 * and the user has interrupted the run, in either order. confirmationWatcher polls while that
 * proof is outstanding. Methods ending in Locked expect the caller to hold lock_.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/async/SleepFor.hpp"
#include "runtime/supervision/RunSupervisor.hpp"

namespace roridud {

namespace {

constexpr const char* sharedGenerationFailure =
    "The shared provider transport generation was retired; this run's outcome is uncertain.";
// 50,000,000 ns is 50 ms, the watcher's wait between two confirmation checks.
constexpr std::chrono::nanoseconds confirmationPollInterval{50'000'000};

// notYetProven means a confirmation callback exists and answered false, so polling may still bring
// proof; unknown means retire gave no proof and there is nothing to poll.
enum class RetirementOutcome { proven, notYetProven, unknown };

}  // namespace

// The fallback for other providers names just this run and has an empty confirmation, so
// finishUncertainDispatch ends with unknown and starts no watcher.
ProviderTransportRetirement RunSupervisor::prepareRetirementForUnacknowledgedOperation(
    const ManagedRun& run, const AgentRunID& runID, const AgentOperationID& operationID) {
  if (auto* recovering = dynamic_cast<ProviderDispatchTimeoutRecovering*>(run.provider.get())) {
    return recovering->prepareTransportGenerationRetirement(runID, operationID);
  }
  // Such a lane can never be proven safe again.
  return ProviderTransportRetirement{.affectedRunIDs = {runID}, .retire = [] { return false; }, .confirmation = {}};
}

void RunSupervisor::finishUncertainDispatch(const Run& run, const ProviderTransportRetirement& retirement,
                                            const std::string& failure, const std::string& laneFailure) {
  std::vector<AgentRunID> affected(retirement.affectedRunIDs.begin(), retirement.affectedRunIDs.end());
  if (std::find(affected.begin(), affected.end(), run->snapshot.runID) == affected.end()) {
    affected.push_back(run->snapshot.runID);
  }
  std::sort(affected.begin(), affected.end(),
            [](const AgentRunID& a, const AgentRunID& b) { return a.rawValue() < b.rawValue(); });

  struct Noted {
    AgentRunID runID;
    SessionBindingID bindingID;
    bool userInterruptRequested;
  };
  std::vector<Noted> noted;
  Deliveries deliveries;
  std::vector<CancellationSource> dispatchTasks;
  {
    std::lock_guard guard(lock_);
    for (const AgentRunID& runID : affected) {
      const auto found = runs_.find(runID);
      // Example: A is active and B queued on one binding, both are affected and A sorts first. A's
      // pass freezes the lane and archives B, so B's own turn finds nothing in runs_ and adds no
      // second transition or record.
      if (found == runs_.end() || isTerminal(found->second->snapshot.state)) continue;
      const Run affectedRun = found->second;
      if (affectedRun->providerTask) dispatchTasks.push_back(*affectedRun->providerTask);
      affectedRun->providerTask.reset();
      const bool settled = affectedRun == run;
      deliveries.emplace_back(affectedRun, advanceLocked(*affectedRun, AgentRunLifecycleState::ambiguous, nullptr,
                                                         settled ? failure : sharedGenerationFailure));
      Deliveries behind = freezeLaneLocked(*affectedRun, laneFailure);
      deliveries.insert(deliveries.end(), behind.begin(), behind.end());
      noted.push_back({runID, affectedRun->binding.id, affectedRun->userInterruptRequested});
      archiveTerminalLocked(*affectedRun);
    }
    // The records are stored before lock_ is released, with retirementInFlight set, so an
    // interrupt arriving during retire() only marks userInterruptRequested instead of calling
    // retire a second time.
    for (const Noted& frozen : noted) {
      recoverableFrozenRuns_.insert_or_assign(frozen.runID,
                                              FrozenRunRecovery{.bindingID = frozen.bindingID,
                                                                .retirement = retirement,
                                                                .retirementConfirmed = false,
                                                                .userInterruptRequested = frozen.userInterruptRequested,
                                                                .retirementInFlight = true,
                                                                .confirmationWatcherActive = false});
    }
  }
  for (CancellationSource& dispatchTask : dispatchTasks) dispatchTask.cancel();

  RetirementOutcome outcome = RetirementOutcome::unknown;
  if (retirement.retire && retirement.retire()) {
    outcome = RetirementOutcome::proven;
  } else if (retirement.confirmation) {
    outcome = retirement.confirmation() ? RetirementOutcome::proven : RetirementOutcome::notYetProven;
  }

  std::vector<SessionBindingID> released;
  std::vector<AgentRunID> watched;
  {
    std::lock_guard guard(lock_);
    for (const Noted& frozen : noted) {
      const auto record = recoverableFrozenRuns_.find(frozen.runID);
      if (record == recoverableFrozenRuns_.end()) continue;
      FrozenRunRecovery& recovery = record->second;
      recovery.retirementInFlight = false;
      recovery.retirementConfirmed = outcome == RetirementOutcome::proven;
      // An interrupt made before or during the retirement released nothing, so the release has to
      // happen here. Without one, a proven lane stays frozen until the user interrupts.
      if (outcome == RetirementOutcome::proven && recovery.userInterruptRequested) {
        const SessionBindingID bindingID = recovery.bindingID;
        recoverableFrozenRuns_.erase(record);
        releaseFrozenLaneLocked(bindingID);
        released.push_back(bindingID);
      } else if (outcome == RetirementOutcome::notYetProven && recovery.userInterruptRequested &&
                 !recovery.confirmationWatcherActive) {
        recovery.confirmationWatcherActive = true;
        watched.push_back(frozen.runID);
      }
    }
  }
  // The ambiguous transitions are handed over before the kicks below can start the next run on a
  // released lane. kick takes lock_ itself, so it has to come after the guard ends.
  deliverAll(std::move(deliveries));
  for (const SessionBindingID& bindingID : released) kick(bindingID);
  observeRetirementConfirmation(retirement, std::move(watched));
}

RunSupervisor::Deliveries RunSupervisor::freezeLaneLocked(const ManagedRun& run, const std::string& failure) {
  BindingLane old;
  if (const auto found = lanes_.find(run.binding.id); found != lanes_.end()) old = found->second;
  BindingLane frozen;
  // Another run may be active when the affected one was merely queued; it stays registered so that
  // the lane still starts no second run beside it after release.
  if (old.active && !(*old.active == run.snapshot.runID)) frozen.active = old.active;
  frozen.frozen = true;
  lanes_[run.binding.id] = frozen;

  Deliveries settled;
  // Waiting runs end as ambiguous too, but get no recovery record here; the lane reopens through
  // the record of the run that froze it.
  for (const AgentRunID& queuedID : old.queued) {
    const auto found = runs_.find(queuedID);
    if (found == runs_.end() || queuedID == run.snapshot.runID) continue;
    const Run queued = found->second;
    settled.emplace_back(queued, advanceLocked(*queued, AgentRunLifecycleState::ambiguous, nullptr, failure));
    archiveTerminalLocked(*queued);
  }
  return settled;
}

void RunSupervisor::releaseFrozenLaneLocked(const SessionBindingID& bindingID) {
  const auto lane = lanes_.find(bindingID);
  if (lane == lanes_.end()) return;
  // An active run kept by freezeLaneLocked still owns the lane, so the entry stays and just loses
  // its frozen mark. An idle lane is erased, and admitLocked creates a new one when needed.
  if (lane->second.active || !lane->second.queued.empty()) {
    lane->second.frozen = false;
  } else {
    lanes_.erase(lane);
  }
}

bool RunSupervisor::awaitsUserReleaseLocked(const AgentRunID& runID) const {
  const auto record = recoverableFrozenRuns_.find(runID);
  if (record == recoverableFrozenRuns_.end() || !record->second.userInterruptRequested) return false;
  const auto retained = recoveredRuns_.find(runID);
  return retained != recoveredRuns_.end() && retained->second.state == AgentRunLifecycleState::ambiguous;
}

void RunSupervisor::observeRetirementConfirmation(const ProviderTransportRetirement& retirement,
                                                  std::vector<AgentRunID> runIDs) {
  if (runIDs.empty() || !retirement.confirmation) return;
  {
    std::lock_guard guard(lock_);
    if (confirmationWatcherStarts_ < std::numeric_limits<std::int64_t>::max()) ++confirmationWatcherStarts_;
  }
  spawn(taskExecutor_, confirmationWatcher(weak_from_this(), retirement.confirmation, std::move(runIDs), clock_));
}

// The list and callback are taken by value because the coroutine outlives its caller's frame. The
// supervisor is locked only in short blocks, so a sleeping watcher does not keep it alive.
Task<void> RunSupervisor::confirmationWatcher(std::weak_ptr<RunSupervisor> weakSelf, std::function<bool()> confirmation,
                                              std::vector<AgentRunID> runIDs, Clock& clock) {
  for (;;) {
    {
      const auto self = weakSelf.lock();
      if (!self) co_return;
      std::lock_guard guard(self->lock_);
      if (std::none_of(runIDs.begin(), runIDs.end(),
                       [&](const AgentRunID& runID) { return self->awaitsUserReleaseLocked(runID); })) {
        co_return;
      }
    }
    if (confirmation()) {
      const auto self = weakSelf.lock();
      if (!self) co_return;
      std::vector<SessionBindingID> released;
      {
        std::lock_guard guard(self->lock_);
        for (const AgentRunID& runID : runIDs) {
          // lock_ was free while confirmation ran, so each run is checked again; this also
          // guarantees that at() finds the record.
          if (!self->awaitsUserReleaseLocked(runID)) continue;
          const SessionBindingID bindingID = self->recoverableFrozenRuns_.at(runID).bindingID;
          self->recoverableFrozenRuns_.erase(runID);
          self->releaseFrozenLaneLocked(bindingID);
          released.push_back(bindingID);
        }
      }
      for (const SessionBindingID& bindingID : released) self->kick(bindingID);
      co_return;
    }
    try {
      co_await sleepFor(clock, confirmationPollInterval);
    } catch (...) {
    }
  }
}

// A retirement in flight only notes the interrupt, a confirmed one releases at once, one with a
// confirmation callback is asked and otherwise watched, and the rest call retire again. Releasing
// does not kick the lane; the caller gets the bindingID.
RunSupervisor::FrozenLaneRecoveryAttempt RunSupervisor::recoverFrozenLaneAfterUserInterrupt(const AgentRunID& runID) {
  std::unique_lock guard(lock_);
  const auto frozenRecord = [&]() -> FrozenRunRecovery* {
    const auto record = recoverableFrozenRuns_.find(runID);
    const auto retained = recoveredRuns_.find(runID);
    if (record == recoverableFrozenRuns_.end() || retained == recoveredRuns_.end() ||
        retained->second.state != AgentRunLifecycleState::ambiguous) {
      return nullptr;
    }
    return &record->second;
  };
  const auto release = [&](FrozenRunRecovery& recovery) {
    const SessionBindingID bindingID = recovery.bindingID;
    recoverableFrozenRuns_.erase(runID);
    releaseFrozenLaneLocked(bindingID);
    return FrozenLaneRecoveryAttempt{FrozenLaneRecovery::released, bindingID};
  };

  FrozenRunRecovery* recovery = frozenRecord();
  if (recovery == nullptr) return {FrozenLaneRecovery::notFrozen, std::nullopt};
  if (recovery->retirementInFlight) {
    recovery->userInterruptRequested = true;
    return {FrozenLaneRecovery::stillFrozen, recovery->bindingID};
  }
  if (recovery->retirementConfirmed) return release(*recovery);
  if (recovery->retirement.confirmation) {
    if (recovery->retirement.confirmation()) return release(*recovery);
    recovery->userInterruptRequested = true;
    // exchange reads the old flag and sets it in one step under lock_, so of two interrupts just
    // one starts a watcher. The copies below are needed because the record may vanish after the
    // unlock.
    const bool watcherRunning = std::exchange(recovery->confirmationWatcherActive, true);
    const ProviderTransportRetirement retirement = recovery->retirement;
    const SessionBindingID bindingID = recovery->bindingID;
    guard.unlock();
    if (!watcherRunning) observeRetirementConfirmation(retirement, {runID});
    return {FrozenLaneRecovery::stillFrozen, bindingID};
  }

  recovery->userInterruptRequested = true;
  // Blocks a parallel retire while lock_ is free. It is cleared afterwards, on a record looked up
  // anew because the old pointer may dangle, so a later interrupt can try again if this one
  // brought no proof.
  recovery->retirementInFlight = true;
  const std::function<bool()> retire = recovery->retirement.retire;
  guard.unlock();
  const bool proven = retire && retire();
  guard.lock();
  recovery = frozenRecord();
  if (recovery == nullptr) return {FrozenLaneRecovery::notFrozen, std::nullopt};
  recovery->retirementInFlight = false;
  recovery->retirementConfirmed = proven;
  if (proven && recovery->userInterruptRequested) return release(*recovery);
  return {FrozenLaneRecovery::stillFrozen, recovery->bindingID};
}

}  // namespace roridud
