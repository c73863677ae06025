#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// A first-come, first-served lease around reserving a run identifier and starting that run, so that the run
// supervisor's parameterless run-id factory always takes the reservation of the dispatch that is starting and
// never another's.
//
// Threading: any thread. `mutex_` guards the owner and the waiters and is held only for that bookkeeping: a
// waiter is resumed after it is released (and resuming only posts to the waiter's executor).
class ConversationRuntimeStartGate {
 public:
  struct Lease {
    Uuid id;
    friend bool operator==(const Lease& a, const Lease& b) { return a.id == b.id; }
  };

  // The caller's lease once it holds the gate. `cancellation` stands for the calling task: cancelled before the
  // caller holds the gate, it fails with the kit's cancellation and leaves the gate to the others; cancelled
  // as the gate is granted, the gate is handed on before the cancellation is thrown.
  Task<Lease> acquire(CancellationToken cancellation = {});
  // Hands the gate to the oldest waiter, or frees it. A lease that does not hold the gate changes nothing.
  void release(const Lease& lease);
  // Withdraws a waiting lease, failing its acquirer with the kit's cancellation. The holder and unknown leases
  // are left alone: a holder notices its own cancellation and releases.
  void cancel(const Lease& lease);

  [[nodiscard]] std::optional<Lease> ownerForTesting() const;
  [[nodiscard]] std::size_t waiterCountForTesting() const;

 private:
  struct Waiter {
    Lease lease;
    Promise<Lease> continuation;
  };

  mutable std::mutex mutex_;
  std::optional<Lease> owner_;
  std::deque<Waiter> waiters_;
};

// At most one run identifier reserved for the run supervisor's run-id factory.
// Threading: any thread; `mutex_` guards `reserved_` (the factory is called from inside the supervisor's start).
class ReservedRunIDAllocator {
 public:
  enum class AllocationError { reservationAlreadyHeld, reservationMissing };
  // Deliberately without a sentence of its own (what() is empty): a dispatch records it as an unsafe state
  // change, never as a text the user could act on.
  class AllocationFailure : public std::exception {
   public:
    explicit AllocationFailure(AllocationError code) : code_(code) {}
    [[nodiscard]] AllocationError code() const noexcept { return code_; }
    [[nodiscard]] const char* what() const noexcept override { return ""; }

   private:
    AllocationError code_;
  };

  // Throws reservationAlreadyHeld, keeping the earlier reservation, while one is held.
  void reserve(AgentRunID runID);
  // The reserved identifier, taken; throws reservationMissing when there is none.
  AgentRunID consume();
  // Drops every reservation of `runID`, keeping the others in order.
  void discard(const AgentRunID& runID);

  [[nodiscard]] std::vector<AgentRunID> reservedForTesting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AgentRunID> reserved_;
};

}  // namespace roridud
