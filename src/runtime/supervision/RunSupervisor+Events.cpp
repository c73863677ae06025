/*
 * Takes in provider events, moves the run's state by them and hands the resulting transitions to
 * the run's handler in order. receive admits an event once, holds it back while the dispatch is
 * unacknowledged, and otherwise applies it at once. deliver queues transitions by revision, and
 * drainDeliveries passes them to the handler on the callback queue. Run state is guarded by lock_
 * and the delivery queue by the run's own deliveryMutex. lock_ is released before deliver is
 * called, because deliver can block.
 */
#include <algorithm>

#include "runtime/supervision/RunSupervisor.hpp"

namespace roridud {

namespace {

// How many event IDs a run remembers. A repeat of an ID that has left this window is left to the
// sequence marks to refuse.
constexpr std::size_t admittedEventWindow = 1'024;
constexpr std::size_t sourceOrderWindow = 256;
constexpr const char* transportLaneFailure = "The shared provider transport outcome is uncertain.";

bool isSettling(AgentEventKind kind) {
  return kind == AgentEventKind::interactionSuperseded || kind == AgentEventKind::interactionResolved ||
         kind == AgentEventKind::interactionUncertain;
}

bool isInteraction(AgentEventKind kind) { return kind == AgentEventKind::question || kind == AgentEventKind::approval; }

bool isTerminalEvent(AgentEventKind kind) {
  return kind == AgentEventKind::completed || kind == AgentEventKind::failed || kind == AgentEventKind::cancelled;
}

// Raises the key's high-water mark, remembering first-seen order so that the oldest key leaves the bounded window.
template <class Key>
void raiseHighWater(std::unordered_map<Key, std::int64_t>& highWater, std::deque<Key>& order, const Key& key,
                    std::int64_t sequence) {
  if (!highWater.contains(key)) order.push_back(key);
  // Overwrites without comparing: the caller has already refused a sequence that is not above the
  // mark.
  highWater[key] = sequence;
  // A call adds at most one key, so removing one restores the limit: the 257th key pushes out the
  // first. The map and the deque must lose the same key, or the map would grow beyond the window.
  if (order.size() > sourceOrderWindow) {
    highWater.erase(order.front());
    order.pop_front();
  }
}

// The zero byte keeps the two parts apart, so operation "ab" with cursor "c" differs from "a" with
// "bc". The event must have a source cursor, since it is dereferenced here.
std::string cursorKey(const ProviderEventEnvelope& event) {
  std::string key = event.operationID.rawValue();
  key.push_back('\0');
  key += *event.sourceCursor;
  return key;
}

}  // namespace

// Whether the event closes this open interaction. Naming the same request is not enough: it must
// also name the event that opened the interaction, so a late settlement of an earlier question
// cannot close a newer one. A missing request or action class does not match, even against an
// empty stored one.
bool RunSupervisor::settlement(const ProviderEventEnvelope& event, const ActiveInteraction& interaction) {
  return isSettling(event.kind) && event.operationID == interaction.operationID && event.requestID &&
         *event.requestID == interaction.requestID && event.actionClass &&
         *event.actionClass == interaction.actionClass && event.interactionSchema == interaction.interactionSchema &&
         event.resolvedInteractionEventID && *event.resolvedInteractionEventID == interaction.providerEventID;
}

// The same test against an interaction still in the buffer. Both sides are envelopes here, so
// request, action class and schema are compared as optionals, and two absent values match.
bool RunSupervisor::settlement(const ProviderEventEnvelope& event, const ProviderEventEnvelope& held) {
  return isSettling(event.kind) && isInteraction(held.kind) && event.operationID == held.operationID &&
         event.requestID == held.requestID && event.actionClass == held.actionClass &&
         event.interactionSchema == held.interactionSchema && event.resolvedInteractionEventID &&
         *event.resolvedInteractionEventID == held.eventID;
}

// Tells whether an interaction names everything an answer must match: request, action class and a
// schema of its own kind. receive needs this before it shows an interaction ahead of the
// acknowledgement.
bool RunSupervisor::hasExactInteractionAuthority(const ProviderEventEnvelope& event) {
  if (!isInteraction(event.kind) || !event.requestID || event.requestID->empty() || !event.actionClass ||
      event.actionClass->empty() || !event.interactionSchema) {
    return false;
  }
  return event.kind == AgentEventKind::question ? event.interactionSchema->isQuestion()
                                                : !event.interactionSchema->isQuestion();
}

// Decides whether an event may be applied to the run at all. A superseded or resolved event needs
// a matching open interaction. An uncertain one also passes when none is open, but not when it
// names a different one. Other kinds pass unconditionally.
bool RunSupervisor::settlesOpenInteractionLocked(const ProviderEventEnvelope& event, const ManagedRun& run) {
  if (event.kind == AgentEventKind::interactionSuperseded || event.kind == AgentEventKind::interactionResolved) {
    return run.activeInteraction && settlement(event, *run.activeInteraction);
  }
  if (event.kind == AgentEventKind::interactionUncertain) {
    return !run.activeInteraction || settlement(event, *run.activeInteraction);
  }
  return true;
}

// The checks come first and the recording after, so a refused event leaves no trace. Once
// recorded, an event counts as seen even if receive then holds or drops it, and a resent copy is
// refused.
bool RunSupervisor::admitEventLocked(const ProviderEventEnvelope& event, ManagedRun& run) {
  if (event.eventID.empty() || event.sourceSequence < 0 || run.admittedEventIDs.contains(event.eventID)) return false;
  // Sequences must rise within an operation, but gaps are allowed: after 7, both 7 and 5 are
  // refused and 9 is admitted.
  if (const auto mark = run.sourceSequenceHighWater.find(event.operationID);
      mark != run.sourceSequenceHighWater.end() && mark->second >= event.sourceSequence) {
    return false;
  }
  const bool cursored = event.sourceCursor && !event.sourceCursor->empty();
  if (cursored) {
    if (const auto mark = run.cursorSequenceHighWater.find(cursorKey(event));
        mark != run.cursorSequenceHighWater.end() && mark->second >= event.sourceSequence) {
      return false;
    }
  }
  if (run.admittedEventOrder.size() >= admittedEventWindow) {
    run.admittedEventIDs.erase(run.admittedEventOrder.front());
    run.admittedEventOrder.pop_front();
  }
  run.admittedEventIDs.insert(event.eventID);
  run.admittedEventOrder.push_back(event.eventID);
  raiseHighWater(run.sourceSequenceHighWater, run.sourceOperationOrder, event.operationID, event.sourceSequence);
  if (cursored) raiseHighWater(run.cursorSequenceHighWater, run.cursorOrder, cursorKey(event), event.sourceSequence);
  return true;
}

// Besides naming the next state, this opens or closes run.activeInteraction. Call it once per
// event, and after settlesOpenInteractionLocked, which compares against the interaction that this
// may replace.
AgentRunLifecycleState RunSupervisor::targetStateLocked(const ProviderEventEnvelope& event, ManagedRun& run) {
  switch (event.kind) {
    case AgentEventKind::started:
    case AgentEventKind::progress:
      // Progress does not close an open question, so the run stays waiting until the interaction
      // is settled.
      return run.activeInteraction ? AgentRunLifecycleState::waitingApproval : AgentRunLifecycleState::running;
    case AgentEventKind::question:
    case AgentEventKind::approval:
      // A newer interaction replaces the open one. Absent identifiers become empty strings, which
      // interact refuses, so such an interaction cannot be answered or approved through it.
      run.activeInteraction = ActiveInteraction{.kind = event.kind,
                                                .operationID = event.operationID,
                                                .requestID = event.requestID.value_or(""),
                                                .actionClass = event.actionClass.value_or(""),
                                                .interactionSchema = event.interactionSchema,
                                                .providerEventID = event.eventID};
      return AgentRunLifecycleState::waitingApproval;
    case AgentEventKind::interactionSuperseded:
    case AgentEventKind::interactionResolved:
    case AgentEventKind::interactionUncertain:
      run.activeInteraction.reset();
      return AgentRunLifecycleState::running;
    case AgentEventKind::transportUncertain:
      run.activeInteraction.reset();
      return AgentRunLifecycleState::ambiguous;
    case AgentEventKind::completed:
      run.activeInteraction.reset();
      return AgentRunLifecycleState::completed;
    case AgentEventKind::failed:
      run.activeInteraction.reset();
      // A stop already asked for ends the child, which the agent may report as an error of its own (an aborted
      // request, a signal); the run ended because it was stopped.
      return run.cancelRequested ? AgentRunLifecycleState::interrupted : AgentRunLifecycleState::failed;
    case AgentEventKind::cancelled:
      run.activeInteraction.reset();
      return AgentRunLifecycleState::interrupted;
  }
  return run.snapshot.state;
}

void RunSupervisor::receive(const ProviderEventEnvelope& event) {
  std::unique_lock guard(lock_);
  const auto found = runs_.find(event.runID);
  if (found == runs_.end()) return;
  // A copy of the shared pointer keeps the run alive for the deliveries after lock_ is released,
  // even if the run has left runs_ by then.
  const Run run = found->second;
  // admitEventLocked stands last because it records the event; an event for another binding or
  // operation, or for a finished run, must not use up a place in the windows.
  if (!(event.bindingID == run->snapshot.bindingID) || isTerminal(run->snapshot.state) ||
      !(event.operationID == run->snapshot.operationID) || !admitEventLocked(event, *run)) {
    return;
  }

  if (!run->acknowledgement) {
    // Held back until the acknowledgement replays it; only an interaction that cannot wait is shown before.
    if (isSettling(event.kind) && run->preAckOverflowInteraction && settlement(event, *run->preAckOverflowInteraction)) {
      // The interaction shown early has been settled. With no acknowledgement yet, the run goes
      // back to starting, not to running.
      run->preAckOverflowInteraction.reset();
      run->activeInteraction.reset();
      const AgentRunTransition reopened = advanceLocked(*run, AgentRunLifecycleState::starting, &event);
      guard.unlock();
      deliver(reopened, run);
      return;
    }
    std::vector<ProviderEventEnvelope>& held = run->bufferedEvents;
    if (event.kind == AgentEventKind::interactionSuperseded || event.kind == AgentEventKind::interactionResolved) {
      // A settlement that meets its own question in the buffer cancels it out: both vanish, and
      // the owner is not asked something already closed.
      const auto settled = std::find_if(held.begin(), held.end(),
                                        [&](const ProviderEventEnvelope& candidate) { return settlement(event, candidate); });
      if (settled != held.end()) {
        held.erase(settled);
        return;
      }
    }
    if (held.size() < maximumPreAckEvents_) {
      held.push_back(event);
      return;
    }
    // With the buffer full, the oldest progress report makes room, as losing one costs least. The
    // other held events keep their order.
    if (const auto progress = std::find_if(held.begin(), held.end(),
                                           [](const ProviderEventEnvelope& candidate) {
                                             return candidate.kind == AgentEventKind::progress;
                                           });
        progress != held.end()) {
      held.erase(progress);
      held.push_back(event);
      return;
    }
    if (isTerminalEvent(event.kind)) {
      // The first terminal event is the one that counts. It has its own slot so that a full buffer
      // cannot lose the end of the run.
      if (!run->preAckTerminalEvent) run->preAckTerminalEvent = event;
      return;
    }
    // With no progress left to remove, any other kind of event is dropped here.
    if (!isInteraction(event.kind)) return;
    if (!hasExactInteractionAuthority(event)) {
      guard.unlock();
      finishUncertainDispatch(run, prepareRetirementForUnacknowledgedOperation(*run, event.runID, event.operationID),
                              "Provider emitted an unbound interaction after the pre-ack buffer filled.",
                              "The preceding provider dispatch outcome is uncertain.");
      return;
    }
    // The interaction cannot wait, so the held interactions are shown first, in order. Example:
    // with a started event, question A and approval B held, a new question C leaves the started
    // event in the buffer and delivers A, B and C, with C as the open one.
    std::vector<ProviderEventEnvelope> shown;
    std::vector<ProviderEventEnvelope> kept;
    for (ProviderEventEnvelope& candidate : held) {
      (hasExactInteractionAuthority(candidate) ? shown : kept).push_back(std::move(candidate));
    }
    held = std::move(kept);
    Deliveries deliveries;
    for (const ProviderEventEnvelope& interaction : shown) {
      deliveries.emplace_back(run, advanceLocked(*run, targetStateLocked(interaction, *run), &interaction));
    }
    // Remembered for two uses: a later settlement can reopen the run, and the replay after the
    // acknowledgement can skip interactions that are not newer.
    run->preAckOverflowInteraction = event;
    deliveries.emplace_back(run, advanceLocked(*run, targetStateLocked(event, *run), &event));
    guard.unlock();
    deliverAll(std::move(deliveries));
    return;
  }

  if (!settlesOpenInteractionLocked(event, *run)) return;
  const AgentRunLifecycleState state = targetStateLocked(event, *run);
  Deliveries deliveries;
  deliveries.emplace_back(run, advanceLocked(*run, state, &event,
                                             state == AgentRunLifecycleState::failed ? std::optional(event.safeDetail)
                                                                                     : std::nullopt));
  bool startNext = false;
  if (state == AgentRunLifecycleState::ambiguous) {
    // An uncertain outcome freezes the lane instead of releasing it. The transitions this returns
    // are delivered after the run's own.
    Deliveries behind = freezeLaneLocked(*run, transportLaneFailure);
    deliveries.insert(deliveries.end(), behind.begin(), behind.end());
    if (event.kind == AgentEventKind::transportUncertain && event.transportRetirementConfirmed.value_or(false)) {
      // The provider has confirmed that the transport is retired. If the user already asked to
      // stop, the lane can be released now; otherwise the run is recorded as recoverable. Nothing
      // is left to retire, so `retire` just returns true.
      if (run->userInterruptRequested) {
        releaseFrozenLaneLocked(run->binding.id);
      } else {
        recoverableFrozenRuns_.insert_or_assign(
            run->snapshot.runID,
            FrozenRunRecovery{.bindingID = run->binding.id,
                              .retirement = ProviderTransportRetirement{.affectedRunIDs = {run->snapshot.runID},
                                                                        .retire = [] { return true; },
                                                                        .confirmation = {}},
                              .retirementConfirmed = true,
                              .userInterruptRequested = false,
                              .retirementInFlight = false,
                              .confirmationWatcherActive = false});
      }
    }
    archiveTerminalLocked(*run);
  } else if (isTerminal(state)) {
    releaseLaneLocked(*run);
    archiveTerminalLocked(*run);
    startNext = true;
  }
  guard.unlock();
  deliverAll(std::move(deliveries));
  if (startNext) kick(run->binding.id);
}

// Queues one transition for the handler. The wait below is for an exact revision, so each revision
// made for a run has to be passed in here; one left out would block those after it.
void RunSupervisor::deliver(AgentRunTransition transition, const Run& run) {
  bool scheduleDrain = false;
  {
    std::unique_lock guard(run->deliveryMutex);
    const auto waitUntil = [&](const auto& ready) {
      if (ready()) return;
      // The waiter count is kept under deliveryMutex, so a notify can be skipped when nobody is
      // waiting.
      ++run->deliveryWaiters;
      run->deliveryCondition.wait(guard, ready);
      --run->deliveryWaiters;
    };
    // Producers that changed the run at nearly the same time reach this point in any order; each waits for the
    // change before its own, so the handler sees the run's changes (and so its events) in the order they were made.
    const std::int64_t revision = transition.current.revision;
    waitUntil([&] { return run->nextDeliveryRevision == revision; });
    std::deque<AgentRunTransition>& pending = run->pendingDeliveries;
    const auto isProgress = [](const AgentRunTransition& queued) {
      return queued.providerEvent && queued.providerEvent->kind == AgentEventKind::progress;
    };
    bool queued = true;
    // With progress at revisions 5, 6 and 7 and nothing handed out meanwhile, one entry remains,
    // holding revision 7.
    if (isProgress(transition) && !pending.empty() && isProgress(pending.back())) {
      // A burst of progress collapses into its newest report.
      pending.back() = std::move(transition);
    } else if (isProgress(transition)) {
      // Progress that finds the queue full is dropped, while any other transition waits for room
      // below.
      queued = pending.size() < run->maximumPendingDeliveries;
      if (queued) pending.push_back(std::move(transition));
    } else {
      waitUntil([&] { return pending.size() < run->maximumPendingDeliveries; });
      pending.push_back(std::move(transition));
    }
    if (queued) {
      pending.back().deliverySequence = ++run->nextDeliverySequence;
      // The flag was false only for the producer that starts the drain; the others rely on the one
      // already scheduled.
      scheduleDrain = !std::exchange(run->deliveryDrainScheduled, true);
    }
    // Also advanced when progress was dropped, or the next revision would wait without end.
    run->nextDeliveryRevision = revision + 1;
    if (run->deliveryWaiters > 0) run->deliveryCondition.notify_all();
  }
  if (scheduleDrain) postDrain(run);
}

void RunSupervisor::postDrain(const Run& run) {
  callbackQueue_.post([weak = weak_from_this(), run] {
    if (const auto self = weak.lock()) self->drainDeliveries(run);
  });
}

void RunSupervisor::deliverAll(Deliveries deliveries) {
  // Transitions of one run must be listed by rising revision. A later one placed first would wait
  // for a revision that this same thread has yet to deliver.
  for (auto& [run, transition] : deliveries) deliver(std::move(transition), run);
}

void RunSupervisor::drainDeliveries(const Run& run) {
  // A producer that keeps the queue from emptying would otherwise hold the callback queue (the main thread, for
  // some owners) for as long as it produces: one turn hands out a bounded share, and the rest waits behind
  // whatever else was posted meanwhile. The drain stays scheduled across turns, so there is still only one.
  for (std::size_t handed = 0;; ++handed) {
    std::optional<AgentRunTransition> next;
    {
      std::lock_guard guard(run->deliveryMutex);
      if (run->pendingDeliveries.empty()) {
        // Cleared under the same lock that found the queue empty, so a producer arriving next sees
        // false and schedules a new drain. No transition is left behind without one.
        run->deliveryDrainScheduled = false;
        if (run->deliveryWaiters > 0) run->deliveryCondition.notify_all();
        return;
      }
      if (handed == maximumDeliveriesPerTurn) break;
      next = std::move(run->pendingDeliveries.front());
      run->pendingDeliveries.pop_front();
      if (run->deliveryWaiters > 0) run->deliveryCondition.notify_all();
    }
    // Called without deliveryMutex, so producers can go on queueing while the handler works.
    run->handler(*next);
  }
  postDrain(run);
}

}  // namespace roridud
