/*
 * Ends a speech attempt that failed and decides what becomes of its announcement. A failure first
 * closes PCM admission and stops the player; settlement runs in the stop's completion, because the
 * mute receipt decides what can be claimed about playback. With a receipt, the announcement is
 * retried on a timer or settled as deferred or failed, and the queue moves on. Without one,
 * settlement ends at publishing the outcome. The active attempt is shared state, so its sequence
 * is checked again once the stop completes.
 */
#include <utility>

#include "base/async/Clock.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

void SpeechCoordinator::failAttempt(const std::string& code, std::optional<std::uint64_t> expectedSequence) {
  failActive(code, expectedSequence, std::nullopt, std::nullopt);
}

// Callers narrow the failure by sequence, by sample receipt or by neither, and a filter that does
// not match makes the call do nothing. An attempt already waiting for settlement is left alone, so
// the first failure code is the one that gets recorded.
void SpeechCoordinator::failActive(const std::string& code, std::optional<std::uint64_t> expectedSequence,
                                   const std::optional<std::string>& matchingSampleReceiptID,
                                   std::optional<std::uint64_t> exactPlaybackGeneration) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!active_ || active_->settlementPending) return;
  if (expectedSequence && *expectedSequence != active_->queued.sequence) return;
  std::optional<std::uint64_t> generation;
  if (matchingSampleReceiptID) {
    // A player report counts only for audio this attempt still has on the player.
    if (*matchingSampleReceiptID == active_->dynamicSampleReceiptID && active_->dynamicPlaybackStarted) {
      // The dynamic stream binds with the reported playback generation. A stall in a pending
      // lead-in is accepted too, but binds with no generation.
      generation = exactPlaybackGeneration;
    } else if (active_->leadInPending && active_->leadInSampleReceiptID &&
               *matchingSampleReceiptID == *active_->leadInSampleReceiptID) {
      generation = std::nullopt;
    } else {
      return;
    }
  }
  // A failed bind cancels the tracker, yet the stop below still goes ahead.
  if (!bindSemanticPlaybackAttemptIfAvailable(*active_, generation, false)) {
    if (auto* tracker = active_->queued.announcement.earlyPlaybackTracker()) {
      (void)tracker->cancel(SemanticResponseStreamRevocation::protocolViolation);
    }
  }
  active_->pcmAdmissionOpen = false;
  // Set before the stop is requested, so a second failure arriving while the player stops returns
  // at the top. The sequence is copied because another attempt may be active when the completion
  // runs.
  active_->settlementPending = true;
  const std::uint64_t sequence = active_->queued.sequence;
  const auto weak = weakFactory_.weakPtr();
  requestPhysicalStop(weak.bind([code, sequence](SpeechCoordinator& self, std::optional<PlaybackMuteReceipt> receipt) {
    self.settleFailedAttempt(code, sequence, receipt);
  }));
}

// Several callers can share one stop. The first starts it; those that come while it is pending
// only add a completion and get the same receipt.
void SpeechCoordinator::requestPhysicalStop(std::function<void(std::optional<PlaybackMuteReceipt>)> completion) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  physicalStopWaiters_.push_back(std::move(completion));
  if (physicalStopPending_) return;
  if (active_) active_->pcmAdmissionOpen = false;
  physicalStopPending_ = true;
  const auto weak = weakFactory_.weakPtr();
  player_.stopPlayback(weak.bind([](SpeechCoordinator& self, std::optional<PlaybackMuteReceipt> receipt) {
    // The waiters are taken out and the flag is cleared before the first one runs, so a waiter
    // that asks for another stop begins a fresh one instead of growing the list being walked.
    auto waiters = std::move(self.physicalStopWaiters_);
    self.physicalStopWaiters_.clear();
    self.physicalStopPending_ = false;
    for (auto& waiter : waiters) {
      if (waiter) waiter(receipt);
    }
  }));
}

// Records the strongest claim the evidence allows. Example: a watchdog timeout with PCM queued but
// no first sample is recorded as not played if there is a mute receipt, and as uncertain with
// muteUnproven if there is none. With a first sample and a receipt it is partial, with reason
// timeout.
void SpeechCoordinator::recordFailedAttemptOnTracker(const Active& failed, const std::string& code,
                                                     const std::optional<PlaybackMuteReceipt>& muteReceipt) {
  auto* tracker = failed.queued.announcement.earlyPlaybackTracker();
  if (tracker == nullptr) return;
  using Reason = SemanticEarlyPlaybackInterruptionReason;
  if (code == "audio_policy_revoked") {
    (void)tracker->cancel(SemanticResponseStreamRevocation::modeGenerationChanged);
    return;
  }
  Reason reason = Reason::providerOrPlaybackFailure;
  if (code == "delivery_watchdog_timeout") reason = Reason::timeout;
  if (code == "playback_render_stalled") reason = Reason::playbackRenderStalled;
  if (!failed.dynamicPCMQueued) {
    if (!tracker->recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt)) {
      (void)tracker->recordPartialOrUncertain(reason, muteReceipt);
    }
    return;
  }
  if (failed.dynamicFirstSamplePlayed) {
    (void)tracker->recordPartialOrUncertain(muteReceipt ? reason : Reason::muteUnproven, muteReceipt);
    return;
  }
  if (!muteReceipt) {
    (void)tracker->recordPartialOrUncertain(Reason::muteUnproven, std::nullopt);
    return;
  }
  if (!tracker->recordNotPlayed(SemanticEarlyNotPlayedReason::exactMuteBeforeFirstAudible, muteReceipt)) {
    (void)tracker->recordPartialOrUncertain(Reason::muteUnproven, muteReceipt);
  }
}

void SpeechCoordinator::settleFailedAttempt(const std::string& code, std::uint64_t sequence,
                                            std::optional<PlaybackMuteReceipt> muteReceipt) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!active_ || active_->queued.sequence != sequence) return;
  renderer_.cancel();
  clearDeliveryWatchdog();
  // Moved out and cleared before anything is published, so an outcome callback finds no active
  // attempt. The announcement reference below points into this local, which must outlive it.
  const Active failed = std::move(*active_);
  active_.reset();
  recordFailedAttemptOnTracker(failed, code, muteReceipt);
  const SpeechAnnouncement& announcement = failed.queued.announcement;
  if (announcement.delivery && failed.attemptID && ledger_ != nullptr) {
    try {
      (void)ledger_->failAttempt(announcement.delivery->id, announcement.delivery->ownerID, *failed.attemptID, code,
                                 now());
    } catch (...) {
      // The attempt stays as the ledger has it; the outcome below does not depend on it.
    }
  }
  if (performance_ != nullptr) performance_->cancel(announcement.correlationID);
  if (!muteReceipt) {
    // Audio may still be coming out: nothing new starts and speech output is not reported as ended.
    completeDeferredIfPreserved(announcement);
    // A sign of audio outranks preservation: a preserved announcement with PCM queued is reported
    // as deliveryUncertain, and as deferred only when none of these four flags is set.
    const bool mayHaveBeenHeard =
        failed.playbackStarted || failed.latencyFirstSamplePlayed || failed.dynamicPCMQueued || failed.leadInPending;
    SpeechCoordinatorOutcome outcome = SpeechCoordinatorOutcome::failed;
    if (mayHaveBeenHeard) {
      outcome = SpeechCoordinatorOutcome::deliveryUncertain;
    } else if (announcement.preserveIfInterrupted) {
      outcome = SpeechCoordinatorOutcome::deferred;
    }
    return publishOutcome(announcement, outcome, code);
  }
  setSpeaking(false);
  if (shouldRetry(failed.queued, code)) {
    scheduleDeliveryRetry(failed.queued);
  } else {
    settleExhaustedFailure(failed.queued, code);
  }
  startNextIfNeeded();
}

bool SpeechCoordinator::shouldRetry(const Queued& entry, const std::string& code) const {
  const SpeechAnnouncement& announcement = entry.announcement;
  if (!announcement.preserveIfInterrupted || announcement.semanticResponseAuthority) return false;
  if (code != "delivery_watchdog_timeout" || outputSuspendedForOwnership_) return false;
  const double age = now().secondsSince(entry.firstQueuedAt);
  switch (announcement.priority) {
    // Progress, a milestone and an answer's first words are stale by the time a retry would play them: one
    // attempt, never repeated.
    case SpeechQueuePriority::routineProgress:
    case SpeechQueuePriority::milestone:
    case SpeechQueuePriority::firstTalk:
      return false;
    case SpeechQueuePriority::accepted:
      // Attempts count from 1, so this allows one retry and the case below two. An accepted entry
      // on attempt 1 is retried at an age of 119 seconds but not at 120. Retries copy
      // firstQueuedAt, so the age keeps running across attempts.
      return entry.attemptNumber < 2 && age < 120;
    case SpeechQueuePriority::terminal:
    case SpeechQueuePriority::interaction:
      return entry.attemptNumber < 3 && age < 600;
  }
  return false;
}

void SpeechCoordinator::scheduleDeliveryRetry(const Queued& entry) {
  Queued retry = entry;
  // A fresh sequence places the retry behind entries of the same priority that were queued before
  // this point.
  retry.sequence = ++sequence_;
  retry.attemptNumber = entry.attemptNumber + 1;
  const Uuid id = Uuid::random();
  const auto weak = weakFactory_.weakPtr();
  // The callback carries just the ID and looks the entry up, so it does nothing if the entry is
  // gone. The map is filled after this call because the record also holds the timer handle.
  TimerHandle timer = clock_.scheduleAfter(settings_.deliveryRetryDelay, main_, weak.bind([id](SpeechCoordinator& self) {
    auto found = self.scheduledRetries_.find(id);
    if (found == self.scheduledRetries_.end()) return;
    Queued due = std::move(found->second.entry);
    self.scheduledRetries_.erase(found);
    // The voice or the policy may have moved on while it waited; an entry the queue would drop never joins it.
    if (self.outputSuspendedForOwnership_ || !self.acceptsProjection(due, std::nullopt)) {
      return self.settleDropped(due, SemanticResponseStreamRevocation::modeGenerationChanged, "retry_not_accepted");
    }
    self.queue_.push_back(std::move(due));
    sortQueue(self.queue_);
    self.startNextIfNeeded();
  }));
  scheduledRetries_.emplace(id, ScheduledRetry{std::move(retry), std::move(timer)});
}

// Also reached by failures that do not qualify for a retry at all, not just by those that used up
// their attempts.
void SpeechCoordinator::settleExhaustedFailure(const Queued& entry, std::string_view code) {
  const SpeechAnnouncement& announcement = entry.announcement;
  if (announcement.preserveIfInterrupted) {
    completeDeferredIfPreserved(announcement);
    return publishOutcome(announcement, SpeechCoordinatorOutcome::deferred, code);
  }
  publishOutcome(announcement, SpeechCoordinatorOutcome::failed, code);
}

}  // namespace roridud
