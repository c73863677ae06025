/*
 * Ends the monitor's active claim, either for good or by parking it for another try. The delivery
 * record is written before the file or the claim changes, and a failed write suspends the monitor
 * with the claim still held. Once the claim is cleared, poll runs so the next request can be
 * taken. Parked claims wait in pendingRetries_ until their timer puts the file back in the queue.
 */
#include <chrono>
#include <utility>

#include "agentvoice/AgentVoiceEventMonitor.hpp"

namespace roridud {
namespace {

constexpr std::int64_t kSettleAfterFailures = 2;  // the third retryable failure settles

std::chrono::nanoseconds retryDelay(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

void AgentVoiceEventMonitor::settleClaim(Claim claim, DelegatedDeliveryResolution resolution) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const double at = now();
  DelegatedDeliveryRecord entry{claim.event.id, claim.fingerprint, at, at, 0, 0, std::nullopt};
  if (const DelegatedDeliveryRecord* existing = record(claim.event, claim.fingerprint)) entry = *existing;
  entry.updatedAt = at;
  entry.outcome = resolution;
  if (!saveDeliveryRecord(std::move(entry))) {
    // The claim stays, so the event is neither lost nor spoken twice.
    suspended_ = true;
    return;
  }
  finishSettlement(claim, resolution);
}

// The outcome is already stored, so a claimed file that survives a failed removal is dropped when
// it is next read from the queue. The argument must not refer to activeClaim_, which is cleared
// before the event ID is reported.
void AgentVoiceEventMonitor::finishSettlement(const Claim& claim, DelegatedDeliveryResolution resolution) {
  removeFile(claim.claimedFileName);
  activeClaim_.reset();
  activeEventAgeSeconds_ = 0;
  if (onSettlement_) onSettlement_(claim.event.id, resolution);
  poll();
}

void AgentVoiceEventMonitor::retryOrSettle(Claim claim) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const double at = now();
  DelegatedDeliveryRecord entry{claim.event.id, claim.fingerprint, at, at, 0, 0, std::nullopt};
  if (const DelegatedDeliveryRecord* existing = record(claim.event, claim.fingerprint)) entry = *existing;
  entry.hardFailures += 1;
  entry.updatedAt = at;
  // An event that has outlived its lifetime settles as deferred even on its first failure.
  if (entry.hardFailures > kSettleAfterFailures || at - entry.firstSeenAt >= eventLifetimeSeconds) {
    entry.outcome = DelegatedDeliveryResolution::deferred;
    if (!saveDeliveryRecord(std::move(entry))) {
      suspended_ = true;
      return;
    }
    finishSettlement(claim, DelegatedDeliveryResolution::deferred);
    return;
  }
  if (!saveDeliveryRecord(std::move(entry))) {
    suspended_ = true;
    return;
  }
  // The file keeps its claimed name while it waits, so no poll sees it.
  const Uuid id = Uuid::random();
  pendingRetries_.insert_or_assign(id, PendingRetry{id, std::move(claim)});
  activeClaim_.reset();
  activeEventAgeSeconds_ = 0;
  // If this poll finds the lease lost and gives up all claims, the retry entry is already gone
  // when the timer fires, and retryFired then does nothing.
  poll();
  armRetry(id, retryDelaySeconds_);
}

void AgentVoiceEventMonitor::armRetry(const Uuid& id, double delaySeconds) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  auto& timer = retryTimers_[id];
  timer = std::make_unique<Timer>(clock_, main_);
  // The fired job runs apart from the timer, which it removes.
  timer->start(retryDelay(delaySeconds), [this, id] {
    main_.post(weak_.weakPtr().bind([id](AgentVoiceEventMonitor& self) { self.retryFired(id); }));
  });
}

void AgentVoiceEventMonitor::retryFired(const Uuid& id) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  retryTimers_.erase(id);
  const auto pending = pendingRetries_.find(id);
  if (pending == pendingRetries_.end()) return;
  if (!started_ || suspended_) {
    armRetry(id, retryDelaySeconds_);
    return;
  }
  // Only one claim is handled at a time, so the parked file keeps its claimed name and just the
  // wait is renewed.
  if (activeClaim_) {
    armRetry(id, busyRetryDelaySeconds);
    return;
  }
  const Claim claim = pending->second.claim;
  if (leaseEpochProvider_) {
    const auto current = leaseEpochProvider_();
    // The lease has changed, so the file goes back for its next owner. The entry is erased before
    // suspending, which releases all entries that remain.
    if (!current || *current != claim.leaseEpoch) {
      releaseClaimToQueue(claim);
      pendingRetries_.erase(id);
      suspendForOwnershipLoss();
      return;
    }
  }
  if (releaseClaimToQueue(claim)) {
    pendingRetries_.erase(id);
    poll();
  } else {
    armRetry(id, retryDelaySeconds_);
  }
}

}  // namespace roridud
