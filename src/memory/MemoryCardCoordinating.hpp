#pragma once

#include <exception>
#include <optional>

#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "memory/MemoryModel.hpp"

namespace roridud {

// What the Memory Card asks of its coordinator: the card of a stored proposal, the read-back of a committed
// proposal's receipt and cancelling a pending one (synchronous, store only), and the two operations that may
// reach the destination, saving and reconciling. `MemoryWriteCoordinator` is the one implementation.
// Threading: any thread; see the coordinator.
class MemoryCardCoordinating {
 public:
  virtual ~MemoryCardCoordinating() = default;

  [[nodiscard]] virtual MemoryCard card(const MemoryProposalID& proposalID) = 0;
  [[nodiscard]] virtual std::optional<MemoryCommitReceipt> committedReceiptReadback(
      const MemoryProposalID& proposalID) = 0;
  virtual MemoryCard cancel(const MemoryProposalID& proposalID) = 0;
  virtual Task<MemorySaveOutcome> save(MemoryProposalID proposalID, CancellationToken cancellation) = 0;
  virtual Task<MemorySaveOutcome> reconcile(MemoryProposalID proposalID, CancellationToken cancellation) = 0;
};

// How a failed durable read of a memory review is taken: the record is gone, the record cannot be trusted, or
// the read may succeed when tried again.
enum class MemoryReviewDurableReadFailure { gone, invalid, retry };

// Gone: proposal not found, record not found. Invalid: an invalid response, another owner, a confirmation
// mismatch; a store key, sealing, ownership or identity failure, or a refused state transition other than a lost
// revision race. Retry: everything else (an unopened store, SQLite errors, a lost revision race, any other
// error).
[[nodiscard]] MemoryReviewDurableReadFailure classifyMemoryReviewDurableReadFailure(const std::exception_ptr& error);

}  // namespace roridud
