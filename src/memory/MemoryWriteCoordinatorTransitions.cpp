// How a stored proposal changes state: the allowed transitions, the scrubbing of a finished proposal's content,
// and the deletion of a finished proposal after its retention.
#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud {
namespace {

using enum MemoryCardState;

ContextSourceError notSavable() { return ContextSourceError(ContextSourceErrorCode::memoryCardNotSavable); }
ContextSourceError mismatch() { return ContextSourceError(ContextSourceErrorCode::confirmationMismatch); }

bool terminal(MemoryCardState state) { return state == committed || state == cancelled; }

// Out of `committing` and `reconciliationRequired` a proven commit leads on for every destination. Going back
// to review from `reconciliationRequired` needs the local store's proof that the effect never happened, which
// only the local destination can give. Ending cancelled (scrubbed) is that proof past the review window, or the
// end of the bounded time an unproven effect is kept for reconciliation.
bool allowed(MemoryCardState from, MemoryCardState to, bool localDestination) {
  switch (from) {
    case pendingReview: return to == committing || to == cancelled;
    case committing:
      return to == pendingReview || to == reconciliationRequired || to == committed || to == cancelled;
    case reconciliationRequired:
      return to == reconciliationRequired || to == committed || to == cancelled ||
             (to == pendingReview && localDestination);
    case committed:
    case cancelled: return false;
  }
  return false;
}

}  // namespace

MemoryProposalSnapshot MemoryWriteCoordinator::writeProposal(const MemoryProposalSnapshot& proposal,
                                                             const MemoryProposalMetadata& metadata, bool scrub,
                                                             std::optional<Date> recordExpiresAt,
                                                             bool preserveRevisionConflict) {
  const std::string encoded = metadata.encode();
  auto written = [&] {
    try {
      return store_.compareAndUpdate<ContextRecord>(
        proposal.record.id.rawValue(), ownerID_, proposal.revision, [&](ContextRecord& stored) {
            // The same revision with other contents means the row was altered behind the store's back.
            if (!(stored == proposal.record)) throw mismatch();
            stored.provenance = encoded;
            if (scrub) stored.content.clear();
            stored.expiresAt = recordExpiresAt;
          });
    } catch (const LocalStoreFailure& error) {
      if (error.code() == LocalStoreError::invalidStateTransition && error.message() == "record_revision_conflict" &&
          !preserveRevisionConflict) {
        throw notSavable();
      }
      throw;
    }
  }();
  auto readBack = MemoryProposalMetadata::decode(written.record.provenance);
  if (!readBack || !(*readBack == metadata)) throw mismatch();
  validateDigest(written.record, *readBack);
  return MemoryProposalSnapshot{std::move(written.record), std::move(*readBack), written.revision};
}

MemoryProposalSnapshot MemoryWriteCoordinator::transition(const MemoryProposalSnapshot& proposal,
                                                          MemoryCardState target,
                                                          const std::optional<MemoryCommitReceipt>& receipt,
                                                          bool scrubExactContent, bool preserveRevisionConflict) {
  const MemoryProposalMetadata& metadata = proposal.metadata;
  // A finished proposal always loses its content in the same write: a terminal target without scrubbing would
  // store a proposal that no longer verifies.
  if (!allowed(metadata.state, target, localDestination(metadata) != nullptr) ||
      receipt.has_value() != (target == committed) || scrubExactContent != terminal(target)) {
    throw notSavable();
  }
  validateDigest(proposal.record, metadata);
  if (receipt) validatePersistedCommitReceipt(proposal.record, metadata, *receipt);

  MemoryProposalMetadata next = metadata;
  next.state = target;
  next.receipt = receipt;
  next.terminalBindingDigest.reset();
  if (scrubExactContent) next.contentDisposition = MemoryProposalContentDisposition::scrubbedTerminal;
  const Date now = now_();
  const std::optional<Date> recordExpiresAt = target == committed ? now.adding(committedRetention) : metadata.expiresAt;
  if (scrubExactContent) {
    next.terminalBindingDigest =
        memory_digest::terminalBindingDigest(ownerID_.rawValue(), proposal.record.id.rawValue(), next, recordExpiresAt);
  }
  return writeProposal(proposal, next, scrubExactContent, recordExpiresAt, preserveRevisionConflict);
}

MemoryProposalSnapshot MemoryWriteCoordinator::scrubLegacyTerminalProposal(const MemoryProposalSnapshot& proposal,
                                                                           bool preserveRevisionConflict) {
  const MemoryProposalMetadata& metadata = proposal.metadata;
  if (!terminal(metadata.state) ||
      metadata.contentDisposition.value_or(MemoryProposalContentDisposition::retainedExact) !=
          MemoryProposalContentDisposition::retainedExact) {
    throw notSavable();
  }
  validateDigest(proposal.record, metadata);
  MemoryProposalMetadata next = metadata;
  next.contentDisposition = MemoryProposalContentDisposition::scrubbedTerminal;
  std::optional<Date> recordExpiresAt = proposal.record.expiresAt;
  if (metadata.state == committed) {
    if (!metadata.receipt) throw mismatch();
    validatePersistedCommitReceipt(proposal.record, metadata, *metadata.receipt);
    const Date now = now_();
    // A commit whose retention already ran out is kept 30 days from this scrub, so that its receipt can still
    // be read back for a while.
    if (!recordExpiresAt || *recordExpiresAt <= now) recordExpiresAt = now.adding(committedRetention);
  }
  next.terminalBindingDigest =
      memory_digest::terminalBindingDigest(ownerID_.rawValue(), proposal.record.id.rawValue(), next, recordExpiresAt);
  return writeProposal(proposal, next, true, recordExpiresAt, preserveRevisionConflict);
}

void MemoryWriteCoordinator::retireTerminalProposal(const MemoryProposalSnapshot& proposal) {
  const MemoryProposalMetadata& metadata = proposal.metadata;
  const bool scrubbed = metadata.contentDisposition == MemoryProposalContentDisposition::scrubbedTerminal &&
                        proposal.record.content.empty();
  std::optional<Date> retainedUntil;
  if (metadata.state == committed) retainedUntil = proposal.record.expiresAt;  // none: kept for good
  if (metadata.state == cancelled) retainedUntil = metadata.expiresAt;
  if (!scrubbed || !retainedUntil || !(*retainedUntil <= now_())) throw notSavable();
  validateDigest(proposal.record, metadata);
  store_.compareAndDeleteEphemeralContext(proposal.record.id.rawValue(), ownerID_, proposal.revision,
                                          memory_digest::proposalTag);
}

}  // namespace roridud
