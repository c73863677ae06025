/*
 * Tracks whether one delivery may still act, under a single mutex. Each request to go on checks
 * the recorded interruption, the deadline and the caller's authorization, and the first failure is
 * stored for good. Effects are counted while they run, so that revoking can refuse new ones and
 * then wait for those already admitted.
 */
#include "delivery/TextDeliveryTransactionContext.hpp"

#include <utility>
#include <vector>

namespace roridud {

namespace {
std::uint64_t transactionUptimeNanoseconds(const Clock& clock) {
  const auto uptime = clock.uptime().count();
  return uptime < 0 ? 0 : static_cast<std::uint64_t>(uptime);
}
}  // namespace

TextDeliveryTransactionContext::TextDeliveryTransactionContext(std::uint64_t deadlineUptimeNanoseconds,
                                                               std::function<bool()> authorize, const Clock& clock)
    : clock_(clock), deadlineNanoseconds_(deadlineUptimeNanoseconds), authorize_(std::move(authorize)) {}

bool TextDeliveryTransactionContext::permitsProgress() {
  std::lock_guard lock(mutex_);
  return permitsProgressLocked();
}

bool TextDeliveryTransactionContext::mutationAttempted() const {
  std::lock_guard lock(mutex_);
  return mutationAttempted_;
}

std::optional<TextDeliveryInterruption> TextDeliveryTransactionContext::interruptionValue() const {
  std::lock_guard lock(mutex_);
  return interruption_;
}

// The caller holds the mutex, and the authorization runs under it, so a slow callback holds up
// every other user of this context. Reaching the deadline exactly counts as too late.
bool TextDeliveryTransactionContext::permitsProgressLocked() {
  if (interruption_) return false;
  if (transactionUptimeNanoseconds(clock_) < deadlineNanoseconds_) {
    if (authorize_ && authorize_()) return true;
    interruption_ = mutationAttempted_ ? TextDeliveryInterruption::authorizationRevokedAfterMutation
                                       : TextDeliveryInterruption::authorizationRevokedBeforeMutation;
    return false;
  }
  // Past the deadline the authorization is not asked: it may be slow or have side effects of its own.
  interruption_ = mutationAttempted_ ? TextDeliveryInterruption::deadlineExceededAfterMutation
                                     : TextDeliveryInterruption::deadlineExceededBeforeMutation;
  return false;
}

void TextDeliveryTransactionContext::recordRevocationLocked() {
  if (interruption_) return;
  interruption_ = mutationAttempted_ ? TextDeliveryInterruption::authorizationRevokedAfterMutation
                                     : TextDeliveryInterruption::authorizationRevokedBeforeMutation;
}

bool TextDeliveryTransactionContext::admitEffect() {
  std::lock_guard lock(mutex_);
  if (!permitsProgressLocked()) return false;
  // Counted under the same lock as the check, so a revocation either comes first and refuses the
  // effect or sees it and waits. Each admitted effect needs one endEffect, or revoke never
  // returns.
  ++activeMutationEffects_;
  return true;
}

void TextDeliveryTransactionContext::endEffect() {
  std::lock_guard lock(mutex_);
  if (--activeMutationEffects_ == 0) effectsEnded_.notify_all();
}

bool TextDeliveryTransactionContext::startPermittedMutation() {
  std::lock_guard lock(mutex_);
  if (!permitsProgressLocked()) return false;
  // Set before the mutation itself, so an interruption from here on is reported as after mutation
  // even if the change then fails.
  mutationAttempted_ = true;
  return true;
}

bool TextDeliveryTransactionContext::prepareLease(bool& prepared, const bool& committed) {
  std::lock_guard lock(mutex_);
  prepared = !committed && permitsProgressLocked();
  return prepared;
}

// Doesn't ask the authorization again; it relies on prepareLease having asked, and checks only the
// recorded interruption and the deadline. A lease commits once: a second call finds it committed
// and returns false.
bool TextDeliveryTransactionContext::commitLease(const bool& prepared, bool& committed) {
  std::lock_guard lock(mutex_);
  if (!prepared || committed || interruption_) return false;
  if (transactionUptimeNanoseconds(clock_) < deadlineNanoseconds_) {
    mutationAttempted_ = true;
    committed = true;
    return true;
  }
  // The mutation was prepared, not made: whatever earlier effects did, this one never happened.
  interruption_ = TextDeliveryInterruption::deadlineExceededBeforeMutation;
  return false;
}

// After an interruption the cleanup is neither stored nor run, and the empty key tells the caller
// so.
std::optional<Uuid> TextDeliveryTransactionContext::addRevocationCleanup(std::function<void()> cleanup) {
  std::lock_guard lock(mutex_);
  if (interruption_) return std::nullopt;
  Uuid key = Uuid::random();
  revocationCleanups_.emplace(key, std::move(cleanup));
  return key;
}

void TextDeliveryTransactionContext::removeRevocationCleanup(const std::optional<Uuid>& key) {
  if (!key) return;
  std::lock_guard lock(mutex_);
  revocationCleanups_.erase(*key);
}

// Must not be called from inside an admitted effect, which would wait for itself to end.
void TextDeliveryTransactionContext::revoke() {
  std::vector<std::function<void()>> cleanups;
  {
    std::lock_guard lock(mutex_);
    recordRevocationLocked();
    for (auto& [key, cleanup] : revocationCleanups_) cleanups.push_back(std::move(cleanup));
    revocationCleanups_.clear();
  }
  // Run without the lock, so a cleanup may call back into this context, and before the wait, so it
  // can help a running effect to finish.
  for (auto& cleanup : cleanups) cleanup();
  std::unique_lock lock(mutex_);
  effectsEnded_.wait(lock, [this] { return activeMutationEffects_ == 0; });
}

}  // namespace roridud
