/*
 * Records how one early playback ended and hands that ending to a single waiter. An attempt is
 * bound first, then its first audible moment, then a terminal: spoken, not played, interrupted or
 * revoked. The first terminal stored is final, and each recording method returns false after it.
 * The mutex guards this state, and a waiter still pending when its time budget runs out gets a
 * timeout interruption.
 */
#include "semanticspeech/SemanticEarlyPlaybackTracker.hpp"

#include <algorithm>

#include "base/async/Clock.hpp"

namespace roridud {

bool SemanticEarlyPlaybackTracker::bindAttempt(const std::string& correlationID,
                                               const std::string& dynamicSampleReceiptID,
                                               std::uint64_t playbackGeneration, bool allowGenerationAdvance) {
  if (correlationID.empty() || dynamicSampleReceiptID.empty() || playbackGeneration == 0) return false;
  std::lock_guard lock(mutex_);
  if (terminal_) return false;
  if (!attempt_) {
    attempt_ = SemanticEarlyPlaybackAttemptIdentity{correlationID, dynamicSampleReceiptID, playbackGeneration};
    return true;
  }
  // Once bound, the two identifiers are fixed and only the generation may move, forwards and with
  // permission. Bound at 3, a call with 3 succeeds unchanged, 5 succeeds if advancing is allowed,
  // and 2 fails.
  if (attempt_->correlationID != correlationID || attempt_->dynamicSampleReceiptID != dynamicSampleReceiptID) {
    return false;
  }
  if (attempt_->playbackGeneration == playbackGeneration) return true;
  if (!allowGenerationAdvance || playbackGeneration < attempt_->playbackGeneration) return false;
  attempt_->playbackGeneration = playbackGeneration;
  return true;
}

bool SemanticEarlyPlaybackTracker::recordFirstAudible(const std::string& dynamicSampleReceiptID,
                                                      std::uint64_t playedAtMonotonicNanoseconds) {
  std::lock_guard lock(mutex_);
  if (terminal_ || playedAtMonotonicNanoseconds == 0 || !attempt_ ||
      attempt_->dynamicSampleReceiptID != dynamicSampleReceiptID) {
    return false;
  }
  SemanticEarlyFirstAudibleReceipt receipt{identity_, *attempt_, playedAtMonotonicNanoseconds};
  // Repeating the identical report succeeds, so a duplicate is harmless. A different time for the
  // same sample is refused and the first one stands.
  if (firstAudible_) return *firstAudible_ == receipt;
  firstAudible_ = std::move(receipt);
  return true;
}

bool SemanticEarlyPlaybackTracker::recordSpoken(const std::string& dynamicSampleReceiptID,
                                                std::uint64_t completedAtMonotonicNanoseconds) {
  std::unique_lock lock(mutex_);
  // Completion needs a recorded first audible moment and may not precede it: with 500 recorded,
  // 499 is refused and 500 accepted.
  if (terminal_ || completedAtMonotonicNanoseconds == 0 || !attempt_ ||
      attempt_->dynamicSampleReceiptID != dynamicSampleReceiptID || !firstAudible_ ||
      completedAtMonotonicNanoseconds < firstAudible_->playedAtMonotonicNanoseconds) {
    return false;
  }
  finishLocked(lock, SemanticEarlySpokenReceipt{identity_, *attempt_, *firstAudible_, completedAtMonotonicNanoseconds});
  return true;
}

bool SemanticEarlyPlaybackTracker::recordNotPlayed(SemanticEarlyNotPlayedReason reason,
                                                   std::optional<PlaybackMuteReceipt> muteReceipt) {
  std::unique_lock lock(mutex_);
  // After a first audible moment, "not played" can no longer be claimed; such a playback ends as
  // spoken, interrupted or revoked.
  if (terminal_ || firstAudible_) return false;
  switch (reason) {
    case SemanticEarlyNotPlayedReason::noPlayerAdmission:
      if (attempt_ || muteReceipt) return false;
      finishLocked(lock, SemanticEarlyNotPlayedReceipt{identity_, std::nullopt, reason, std::nullopt});
      return true;
    case SemanticEarlyNotPlayedReason::exactMuteBeforeFirstAudible:
      // The mute must name the generation bound now. A mute of generation 3 says nothing about an
      // attempt that has advanced to 4.
      if (!attempt_ || !muteReceipt || muteReceipt->mutedAtNanoseconds == 0 ||
          muteReceipt->playbackGeneration != attempt_->playbackGeneration) {
        return false;
      }
      finishLocked(lock, SemanticEarlyNotPlayedReceipt{identity_, attempt_, reason, muteReceipt});
      return true;
  }
  return false;
}

bool SemanticEarlyPlaybackTracker::recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason reason,
                                                            std::optional<PlaybackMuteReceipt> muteReceipt) {
  std::unique_lock lock(mutex_);
  if (terminal_) return false;
  // Accepted at any point before a terminal. The receipt carries whatever is known so far, so the
  // attempt and the first audible moment may both be empty.
  finishLocked(lock, SemanticEarlyPlaybackInterruptionReceipt{identity_, attempt_, firstAudible_, reason, muteReceipt});
  return true;
}

bool SemanticEarlyPlaybackTracker::cancel(SemanticResponseStreamRevocation reason) {
  std::unique_lock lock(mutex_);
  if (terminal_) return false;
  finishLocked(lock, reason);
  return true;
}

// Expects `lock` to be held and returns with it released. The terminal is stored first, so later
// callers see it. The waiter is settled after unlocking, because code resumed by that may call
// back into the tracker and `mutex_` is not recursive.
void SemanticEarlyPlaybackTracker::finishLocked(std::unique_lock<std::mutex>& lock,
                                                SemanticEarlyPlaybackTerminal terminal) {
  terminal_ = terminal;
  std::optional<Promise<SemanticEarlyPlaybackTerminal>> waiter = std::exchange(waiter_, std::nullopt);
  lock.unlock();
  if (waiter) (void)waiter->trySettle(Outcome<SemanticEarlyPlaybackTerminal>::success(std::move(terminal)));
}

std::optional<SemanticEarlyPlaybackTerminal> SemanticEarlyPlaybackTracker::terminal() const {
  std::lock_guard lock(mutex_);
  return terminal_;
}

// Only the first call can obtain the terminal; later ones get nullopt, even after playback has
// finished. The tracker must be owned by a shared_ptr, otherwise the weak pointer taken for the
// timer is empty and the timeout records nothing.
Task<std::optional<SemanticEarlyPlaybackTerminal>> SemanticEarlyPlaybackTracker::claimTerminal(
    Clock& clock, std::chrono::nanoseconds budget) {
  std::optional<Future<SemanticEarlyPlaybackTerminal>> future;
  {
    std::lock_guard lock(mutex_);
    if (waiterClaimed_) co_return std::nullopt;
    waiterClaimed_ = true;
    // Testing for a terminal and installing the waiter happen under one lock, so an ending cannot
    // slip between them and leave the waiter unsettled.
    if (terminal_) co_return terminal_;
    Promise<SemanticEarlyPlaybackTerminal> promise;
    future.emplace(promise.future());
    waiter_ = std::move(promise);
  }
  Executor& executor = co_await detail::currentExecutor();
  // A negative budget counts as zero. The timeout goes through the ordinary recording path: if a
  // real ending came first it changes nothing, otherwise it settles the future awaited below.
  TimerHandle expiry = clock.scheduleAfter(std::max(budget, std::chrono::nanoseconds::zero()), executor,
                                           [weak = weak_from_this()] {
                                             if (auto tracker = weak.lock()) {
                                               (void)tracker->recordPartialOrUncertain(
                                                   SemanticEarlyPlaybackInterruptionReason::timeout, std::nullopt);
                                             }
                                           });
  struct CancelOnExit {
    TimerHandle& timer;
    // Runs on every exit, including an exception from the await, so the timer does not outlast the
    // claim.
    ~CancelOnExit() { timer.cancel(); }
  } cancelOnExit{expiry};
  co_return co_await std::move(*future);
}

}  // namespace roridud
