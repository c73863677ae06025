/*
 * Runs the host-control operation and passes its receipt on when it matches the request and the
 * effect authority holds the same receipt. Failures are sorted before any receipt is looked at.
 * The operation must therefore commit to the authority before it returns.
 */
#include "voiceturn/ClosureHostControlAdapter.hpp"

#include <exception>
#include <limits>
#include <optional>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {

namespace {

bool proves(const HostControlReceipt& receipt, const HostControlProposal& proposal, std::uint64_t generation,
            const HostControlEffectAuthority& authority) {
  return receipt.proposal == proposal && receipt.generation == generation && receipt.applied &&
         HostControlReceipt::isValidReceiptID(receipt.receiptID) && authority.recordedAsApplied(receipt);
}

}  // namespace

Task<HostControlReceipt> ClosureHostControlAdapter::apply(HostControlProposal proposal, std::uint64_t generation,
                                                          std::shared_ptr<HostControlEffectAuthority> effectAuthority,
                                                          CancellationToken cancellation) {
  if (generation == 0 || generation > std::numeric_limits<std::uint32_t>::max()) {
    throw AgentLoopProtocolError("host_control_generation_invalid");
  }
  if (cancellation.isCancelled()) throw Error<AsyncError>(AsyncError::cancelled);
  std::optional<HostControlReceipt> receipt;
  std::exception_ptr failure;
  try {
    // Proposal and authority are passed on as copies, because both are needed again for the proof
    // after the await.
    receipt = co_await operation_(proposal, generation, effectAuthority, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Tested first, so that a cancelled operation is not reported as "host_control_apply_failed".
    if (isAsyncCancellation(failure)) throw Error<AsyncError>(AsyncError::cancelled);
    try {
      std::rethrow_exception(failure);
    } catch (const AgentLoopProtocolError&) {
      throw;
    } catch (...) {
      throw AgentLoopProtocolError("host_control_apply_failed");
    }
  }
  // Without a failure the await has filled `receipt`. The authority is dereferenced here, so
  // callers must pass one that is not null.
  if (!proves(*receipt, proposal, generation, *effectAuthority)) throw AgentLoopProtocolError("host_control_receipt_invalid");
  co_return std::move(*receipt);
}

}  // namespace roridud
