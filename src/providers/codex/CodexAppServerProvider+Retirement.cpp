// Giving up a whole app-server child generation when a dispatch's outcome cannot be proven, and telling every
// run that was bound to a generation which has gone that its outcome is uncertain.

#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers/codex/CodexErrors.hpp"

namespace roridud {

namespace {

}  // namespace

// Retires one transport generation as a unit, because the runs bound to it share a child process
// and lose their certainty together. The prepare path removes the generation's routes and pending
// state under lock_ and returns a plan whose callbacks shut the transport down and report whether
// it may be replaced. The exit path, entered through ingestRetirement, removes routes that have an
// expected turn and sends each of their sinks a transportUncertain event. Both paths share
// preparedRetirements_ and affectedRunsByRetiringGeneration_, so a prepare call made after the
// routes are gone can still name the affected runs.
ProviderTransportRetirement CodexAppServerProvider::prepareTransportGenerationRetirement(
    const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) {
  return prepareTransportGenerationRetirement(forUnacknowledgedRun, operationID, false);
}

// Answers from an earlier record when one applies; otherwise finds the generation through the
// run's route or in-flight dispatch and tears its state down. With retain true the record stays
// for a later call; with false the returned plan is the only trace of the affected set.
ProviderTransportRetirement CodexAppServerProvider::prepareTransportGenerationRetirement(const AgentRunID& runID,
                                                                                       const AgentOperationID& operationID,
                                                                                       bool retain) {
  std::unique_lock guard(lock_);
  const std::uint64_t current = transport_->currentGeneration();
  if (const auto prepared = preparedRetirements_.find(runID); prepared != preparedRetirements_.end()) {
    const std::uint64_t generation = prepared->second.connectionGeneration;
    const auto affected = affectedRunsByRetiringGeneration_.find(generation);
    // A record for another operation counts only once its generation is no longer current. Say the
    // record holds operation A on generation 3 and the call names B: with 4 current, the plan for
    // 3 is returned; with 3 still current, B's own route or dispatch is looked up below.
    if (affected != affectedRunsByRetiringGeneration_.end() &&
        (prepared->second.operationID == operationID || generation != current)) {
      std::unordered_set<AgentRunID> runs = affected->second;
      if (!retain) {
        // One plan covers the whole generation, so the entries of its other runs go too, not just
        // this run's.
        std::erase_if(preparedRetirements_,
                      [&](const auto& entry) { return entry.second.connectionGeneration == generation; });
        affectedRunsByRetiringGeneration_.erase(affected);
      } else {
        prepared->second.retainedForContinuation = true;
      }
      guard.unlock();
      return retirementPlan(generation, std::move(runs));
    }
  }
  std::optional<std::uint64_t> generation;
  if (const auto thread = threadByRun_.find(runID); thread != threadByRun_.end()) {
    // The operation must match as well as the run, or a stale request could tear down the
    // generation serving the run's newer operation.
    if (const auto route = routesByThread_.find(thread->second);
        route != routesByThread_.end() && route->second.operationID == operationID) {
      generation = route->second.connectionGeneration;
    }
  }
  // Checked after the route, so a matching in-flight dispatch decides the generation when both
  // exist.
  if (const auto flight = inFlightDispatches_.find(runID);
      flight != inFlightDispatches_.end() && flight->second.operationID == operationID) {
    generation = flight->second.connectionGeneration;
  }
  // With no generation tied to this run and operation, nothing is torn down: the plan names only
  // this run, its retire reports false and its confirmation is empty.
  if (!generation) return {.affectedRunIDs = {runID}, .retire = [] { return false; }, .confirmation = {}};
  const std::uint64_t g = *generation;
  // Nothing new may begin on a generation whose child still runs or whose end is not yet proven.
  if (g == current || !transport_->isGenerationReplacementReady(g)) {
    retiringGenerations_.insert(g);
  } else {
    retiringGenerations_.erase(g);
  }
  std::unordered_set<AgentRunID> affected;
  // Remembers which operation each run was on, since the routes and dispatches holding that are
  // erased before the records are written. Later writes win: route over dispatch, and the caller's
  // operationID over both for runID.
  std::unordered_map<AgentRunID, AgentOperationID> operations;
  for (const auto& [run, flight] : inFlightDispatches_) {
    if (flight.connectionGeneration == g) {
      affected.insert(run);
      operations.insert_or_assign(run, flight.operationID);
    }
  }
  for (auto route = routesByThread_.begin(); route != routesByThread_.end();) {
    if (route->second.connectionGeneration != g) {
      ++route;
      continue;
    }
    affected.insert(route->second.runID);
    operations.insert_or_assign(route->second.runID, route->second.operationID);
    // The run may already point to a different thread, so its mapping is dropped only if it still
    // names the one being erased.
    if (const auto owner = threadByRun_.find(route->second.runID);
        owner != threadByRun_.end() && owner->second == route->first) {
      threadByRun_.erase(owner);
    }
    pendingMessagesByThread_.erase(route->first);
    poisonedPreAckThreads_.erase(route->first);
    route = routesByThread_.erase(route);
  }
  std::erase_if(inFlightDispatches_, [&](const auto& entry) { return entry.second.connectionGeneration == g; });
  std::erase_if(freshlyCreatedThreads_, [&](const auto& entry) { return entry.second.connectionGeneration == g; });
  std::erase_if(pendingUserInputQuestions_, [&](const auto& entry) { return entry.second.connectionGeneration == g; });
  std::erase_if(pendingCommandApprovals_, [&](const auto& entry) { return entry.second.connectionGeneration == g; });
  std::erase_if(pendingOpaqueInteractions_, [&](const auto& entry) { return entry.second.connectionGeneration == g; });
  std::erase_if(nativeRequestQuarantine_, [&](const auto& entry) { return entry.first.first == g; });
  std::erase_if(nativeRequestAuthorities_, [&](const auto& entry) { return entry.first.first == g; });
  affected.insert(runID);
  operations.insert_or_assign(runID, operationID);
  if (retain) {
    for (const AgentRunID& run : affected) {
      if (const auto operation = operations.find(run); operation != operations.end()) {
        preparedRetirements_.insert_or_assign(run, PreparedGenerationRetirement{operation->second, g, true});
      }
    }
    affectedRunsByRetiringGeneration_.insert_or_assign(g, affected);
  }
  guard.unlock();
  return retirementPlan(g, std::move(affected));
}

ProviderTransportRetirement CodexAppServerProvider::retirementPlan(std::uint64_t generation,
                                                                   std::unordered_set<AgentRunID> affected) const {
  // The callbacks hold the transport by shared pointer rather than the provider, so the plan stays
  // usable after the provider is gone.
  const std::shared_ptr<CodexRPCTransport> transport = transport_;
  return {.affectedRunIDs = std::move(affected),
          .retire =
              [transport, generation] {
                // If generation 3 is being retired but 4 is already current, shutdown is skipped
                // so the successor's child keeps running; the result still speaks for 3.
                if (transport->currentGeneration() == generation) transport->shutdown();
                return transport->isGenerationReplacementReady(generation);
              },
          .confirmation = [transport, generation] { return transport->isGenerationReplacementReady(generation); }};
}

void CodexAppServerProvider::ingestRetirement(std::uint64_t generation) {
  // A caller already on the ingestion queue runs the work directly, as a sync there would wait on
  // itself.
  if (ingestionQueue_.isCurrent()) {
    transportGenerationRetired(generation);
  } else {
    ingestionQueue_.sync([&] { transportGenerationRetired(generation); });
  }
}

// Works in three phases: collect and detach under lock_, notify without it, then lock again to
// drop the records. Waiters and sinks may run code that calls back into the provider, which must
// not find lock_ held.
void CodexAppServerProvider::transportGenerationRetired(std::uint64_t generation) {
  struct Delivery {
    EventSink sink;
    ProviderEventEnvelope envelope;
  };
  std::vector<Delivery> deliveries;
  std::vector<std::shared_ptr<CodexAsyncRace<void>>> waiting;
  {
    const std::lock_guard guard(lock_);
    retiringGenerations_.insert(generation);
    // Holds copies, because the removal loop below erases the routes themselves. Routes without an
    // expected turn are not collected and get no event here.
    std::vector<std::pair<std::string, Route>> bound;
    for (const auto& [thread, route] : routesByThread_) {
      if (route.connectionGeneration == generation && route.expectedTurnID) bound.emplace_back(thread, route);
    }
    std::unordered_set<AgentRunID> affected;
    if (const auto found = affectedRunsByRetiringGeneration_.find(generation);
        found != affectedRunsByRetiringGeneration_.end()) {
      // Starts from any set recorded earlier, so runs whose routes a prepare call already removed
      // stay listed.
      affected = found->second;
    }
    for (const auto& [thread, route] : bound) affected.insert(route.runID);
    if (!affected.empty()) affectedRunsByRetiringGeneration_.insert_or_assign(generation, affected);
    for (const auto& [thread, route] : bound) {
      const auto earlier = preparedRetirements_.find(route.runID);
      // Carries an earlier retain request over; the overwrite below would otherwise clear it and
      // the final cleanup would drop the record.
      const bool retained = earlier != preparedRetirements_.end() && earlier->second.retainedForContinuation &&
                            earlier->second.connectionGeneration == generation;
      preparedRetirements_.insert_or_assign(route.runID,
                                            PreparedGenerationRetirement{route.operationID, generation, retained});
    }
    for (const auto& [thread, route] : bound) {
      if (!routesByThread_.contains(thread)) continue;
      clearPendingInteractionsLocked(route);
      removeRouteLocked(thread);
      // Taken under lock_ and before delivery, so the events are numbered in the order they are
      // queued.
      const std::int64_t sequence = ++sequence_;
      ProviderEventEnvelope retired =
          routeEvent(route, "transport-retired:" + std::to_string(generation) + ":" + route.operationID.rawValue(),
                     sequence, route.expectedTurnID, AgentEventKind::transportUncertain,
                     "The Codex transport exited before the exact run outcome was known.");
      retired.transportRetirementConfirmed = true;
      deliveries.push_back({route.sink, std::move(retired)});
    }
    std::erase_if(freshlyCreatedThreads_, [&](const auto& entry) { return entry.second.connectionGeneration == generation; });
    std::erase_if(nativeRequestQuarantine_, [&](const auto& entry) { return entry.first.first == generation; });
    std::erase_if(nativeRequestAuthorities_, [&](const auto& entry) { return entry.first.first == generation; });
    for (auto waiter = nativeResolutionWaiters_.begin(); waiter != nativeResolutionWaiters_.end();) {
      if (waiter->first.first == generation) {
        waiting.push_back(waiter->second.race);
        waiter = nativeResolutionWaiters_.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }
  // Fails the outstanding waits, which would otherwise hang on an answer from a child that has
  // exited.
  for (const auto& race : waiting) {
    (void)race->resolve(Outcome<void>::failure(
        std::make_exception_ptr(codexUnavailable("Codex app-server retired before native interaction resolution."))));
  }
  // Runs when waiters have been failed but no sink has been called, with the retirement records
  // still in place.
  if (beforeTransportRetirementDelivery_) beforeTransportRetirementDelivery_();
  for (const Delivery& delivery : deliveries) {
    if (delivery.sink) delivery.sink(delivery.envelope);
  }
  // Cleanup waits until the sinks return, so one that prepares a retirement during delivery is
  // answered from the records. If it asks to retain, the flag it sets is seen here and the entry
  // survives.
  const std::lock_guard guard(lock_);
  bool retainedLeft = false;
  for (auto prepared = preparedRetirements_.begin(); prepared != preparedRetirements_.end();) {
    if (prepared->second.connectionGeneration != generation) {
      ++prepared;
    } else if (prepared->second.retainedForContinuation) {
      retainedLeft = true;
      ++prepared;
    } else {
      prepared = preparedRetirements_.erase(prepared);
    }
  }
  // The affected set must outlive any retained entry, because the replay in the prepare call needs
  // both.
  if (!retainedLeft) affectedRunsByRetiringGeneration_.erase(generation);
  retiringGenerations_.erase(generation);
}

}  // namespace roridud
