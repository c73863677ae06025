/*
 * Turns the way an early clause's playback ended into one decision about the sealed speech. The
 * first resolve() takes the claim under the mutex, waits a bounded time for the tracker's
 * terminal, and checks the lease before it looks at the terminal's type. The constructor's
 * arguments end up in const members, so `claimed_` is the one flag that changes.
 */
#include "semanticspeech/SemanticSpeechReconciliation.hpp"

#include <algorithm>

namespace roridud {

SemanticSpeechReconciliation::SemanticSpeechReconciliation(std::shared_ptr<SemanticEarlyPlaybackTracker> tracker,
                                                           SemanticSealedSpeechProjection fullSealed,
                                                           std::optional<SemanticSealedSpeechProjection> continuation,
                                                           std::shared_ptr<SemanticResponseSpeechLease> authority)
    : tracker_(std::move(tracker)),
      fullSealed_(std::move(fullSealed)),
      continuation_(std::move(continuation)),
      authority_(std::move(authority)) {}

Task<std::optional<SemanticSpeechReconciliationDisposition>> SemanticSpeechReconciliation::resolve(
    Clock& clock, std::chrono::nanoseconds budget) {
  {
    std::lock_guard lock(mutex_);
    // The claim is never given back: a call that ends without a terminal uses it up too. The lock
    // ends with this block, before the co_await, because a std::mutex must be unlocked by the
    // thread that locked it.
    if (claimed_) co_return std::nullopt;
    claimed_ = true;
  }
  // A negative budget becomes zero, and one of 120 s becomes 90 s.
  const auto bounded = std::clamp<std::chrono::nanoseconds>(budget, std::chrono::nanoseconds::zero(), maximumWait);
  const std::optional<SemanticEarlyPlaybackTerminal> terminal = co_await tracker_->claimTerminal(clock, bounded);
  if (!terminal) co_return std::nullopt;

  using Kind = SemanticSpeechReconciliationDisposition::Kind;
  // Read after the wait, so a revocation during playback is seen. It outranks the terminal: even a
  // clause heard to its end gives `cancelled`.
  if (authority_->state().phase == SemanticResponseSpeechLease::Phase::revoked) {
    co_return SemanticSpeechReconciliationDisposition{Kind::cancelled, std::nullopt, std::nullopt};
  }
  if (std::holds_alternative<SemanticEarlyNotPlayedReceipt>(*terminal)) {
    co_return SemanticSpeechReconciliationDisposition{Kind::fullSealed, fullSealed_, std::nullopt};
  }
  if (std::holds_alternative<SemanticEarlySpokenReceipt>(*terminal)) {
    if (continuation_) co_return SemanticSpeechReconciliationDisposition{Kind::continuation, continuation_, std::nullopt};
    co_return SemanticSpeechReconciliationDisposition{Kind::alreadyComplete, std::nullopt, std::nullopt};
  }
  if (std::holds_alternative<SemanticEarlyPlaybackInterruptionReceipt>(*terminal)) {
    co_return SemanticSpeechReconciliationDisposition{Kind::textOnly, std::nullopt, terminal};
  }
  co_return SemanticSpeechReconciliationDisposition{Kind::cancelled, std::nullopt, std::nullopt};
}

}  // namespace roridud
