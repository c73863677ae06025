/*
 * Passes one lease between coroutines in arrival order and holds a run identifier from its
 * reservation until it is consumed or discarded. Release names the oldest waiter as owner under
 * the mutex, so the gate never looks free while someone queues. Promises are settled only after
 * the mutex is dropped. Nothing releases a lease on destruction, so each successful acquire needs
 * its own release.
 */
#include "runtime/conversation/ConversationRuntimeStartGate.hpp"

#include <algorithm>
#include <utility>

#include "base/async/AsyncError.hpp"

namespace roridud {

Task<ConversationRuntimeStartGate::Lease> ConversationRuntimeStartGate::acquire(CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  const Lease lease{Uuid::random()};
  std::optional<Future<Lease>> granted;
  {
    std::lock_guard guard(mutex_);
    if (!owner_) {
      owner_ = lease;
    } else {
      Promise<Lease> continuation;
      granted.emplace(continuation.future());
      waiters_.push_back(Waiter{lease, std::move(continuation)});
    }
  }
  if (!granted) co_return lease;
  // Registered after the waiter is queued: an already cancelled task withdraws it at once.
  CancellationRegistration registration = cancellation.onCancel([this, lease] { cancel(lease); });
  Lease held = co_await std::move(*granted);
  registration.reset();
  // A cancellation arriving after release() made this lease the owner finds nothing to withdraw in
  // cancel(), so it is caught here.
  if (cancellation.isCancelled()) {
    release(held);
    throw Error<AsyncError>(AsyncError::cancelled);
  }
  co_return held;
}

void ConversationRuntimeStartGate::release(const Lease& lease) {
  std::optional<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (owner_ != lease) return;
    if (waiters_.empty()) {
      owner_.reset();
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
    // Set before unlocking, so a newcomer queues instead of overtaking. With A holding and B, C
    // waiting, release(A) makes B the owner; a second release(A) then changes nothing.
    owner_ = next->lease;
  }
  next->continuation.resolve(next->lease);
}

void ConversationRuntimeStartGate::cancel(const Lease& lease) {
  std::optional<Waiter> withdrawn;
  {
    std::lock_guard guard(mutex_);
    if (owner_ == lease) return;
    const auto found =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) { return waiter.lease == lease; });
    if (found == waiters_.end()) return;
    // Taken out under the lock, so release() cannot pick the same waiter and its promise is
    // settled once.
    withdrawn.emplace(std::move(*found));
    waiters_.erase(found);
  }
  withdrawn->continuation.reject(Error<AsyncError>(AsyncError::cancelled));
}

std::optional<ConversationRuntimeStartGate::Lease> ConversationRuntimeStartGate::ownerForTesting() const {
  std::lock_guard guard(mutex_);
  return owner_;
}

std::size_t ConversationRuntimeStartGate::waiterCountForTesting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

void ReservedRunIDAllocator::reserve(AgentRunID runID) {
  std::lock_guard guard(mutex_);
  if (!reserved_.empty()) throw AllocationFailure(AllocationError::reservationAlreadyHeld);
  reserved_.push_back(std::move(runID));
}

AgentRunID ReservedRunIDAllocator::consume() {
  std::lock_guard guard(mutex_);
  if (reserved_.empty()) throw AllocationFailure(AllocationError::reservationMissing);
  AgentRunID taken = std::move(reserved_.front());
  reserved_.erase(reserved_.begin());
  return taken;
}

void ReservedRunIDAllocator::discard(const AgentRunID& runID) {
  std::lock_guard guard(mutex_);
  // No match is fine, so discarding after consume() does nothing.
  std::erase(reserved_, runID);
}

std::vector<AgentRunID> ReservedRunIDAllocator::reservedForTesting() const {
  std::lock_guard guard(mutex_);
  return reserved_;
}

}  // namespace roridud
