// The Memory Card's operations: the card of a proposal, cancelling it, reading back its commit receipt, saving
// it through its destination once, and reconciling an effect that could not be proven.
#include <utility>

#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud {
namespace {

using enum MemoryCardState;

ContextSourceError refusal(ContextSourceErrorCode code) { return ContextSourceError(code); }

// commitLocal writes this at the head of a record's provenance, and reconcileLocal looks for it
// there. If it changed, rows stored under the old prefix would no longer prove their own commit.
constexpr std::string_view localProvenancePrefix = "memory.write.v1:";

bool isLocal(const PersonalContextSource& source) {
  return source.manifest().transport == PersonalContextTransport::localEncrypted;
}

// Null for any other kind of source. Callers use that to choose between the road with an
// authorization object and the plain commit or reconcile call.
MCPContextSource* typedSource(PersonalContextSource& source) { return dynamic_cast<MCPContextSource*>(&source); }

ContextMutationKind kindOf(const MemoryProposalMetadata& metadata) {
  return metadata.mutation == MemoryCardMutation::forget ? ContextMutationKind::forget : ContextMutationKind::upsert;
}

// Thrown inside the try of saveFromPending, so it does not reach the caller directly: the handler
// there first looks at the entered flag to decide what to store.
[[noreturn]] void revokedAfterEffect() {
  throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedAfterEffect);
}

// Errors of a remote reconciliation that leave the effect unknown rather than answering the question.
bool leavesEffectUnknown(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ContextSourceError& failure) {
    // With these two codes the destination gave no verdict on the mutation. A ContextSourceError
    // with another code counts as an answer and is passed to the caller.
    return failure.code() == ContextSourceErrorCode::disconnected ||
           failure.code() == ContextSourceErrorCode::memoryGrantRevoked;
  } catch (...) {
    // An error of any other type says nothing about the effect, so it is treated as unknown and
    // not as a refusal.
    return true;
  }
}

}  // namespace

// Holds the in-process claim on one proposal for the length of a save or reconcile. As a local of
// the coroutine it lives in the coroutine frame, so the claim lasts across each co_await and is
// released on return and on exception alike. The coordinator is held by reference and must outlive
// the coroutine.
class MemoryWriteCoordinator::InFlight {
 public:
  InFlight(MemoryWriteCoordinator& coordinator, std::string proposalID)
      : coordinator_(coordinator), proposalID_(std::move(proposalID)) {
    // When the claim is already taken the constructor throws, and the destructor of an unfinished
    // object does not run. The entry of the operation that holds the claim therefore stays in the
    // set.
    if (!coordinator_.enterInFlight(proposalID_)) throw refusal(ContextSourceErrorCode::proposalAlreadyInFlight);
  }
  ~InFlight() { coordinator_.leaveInFlight(proposalID_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  MemoryWriteCoordinator& coordinator_;
  const std::string proposalID_;
};

// Returns true only to the caller that inserted the ID. The lock covers the set alone, not the
// work that follows. Maintenance calls this directly and passes the proposal over on false, while
// InFlight turns false into an error.
bool MemoryWriteCoordinator::enterInFlight(const std::string& proposalID) {
  const std::lock_guard guard(lock_);
  return inFlight_.insert(proposalID).second;
}

// Only for a caller whose enterInFlight returned true. Calling it after a false result would drop
// the claim of another operation, and two could then work on one proposal.
void MemoryWriteCoordinator::leaveInFlight(const std::string& proposalID) {
  const std::lock_guard guard(lock_);
  inFlight_.erase(proposalID);
}

// --- The card ------------------------------------------------------------------------------------------------

MemoryCard MemoryWriteCoordinator::cardOf(const ContextRecord& record, const MemoryProposalMetadata& metadata) {
  // The content comes from the record and nearly all the rest from the metadata, so both must be
  // of the same snapshot. The initializers are positional and must keep the order of the card's
  // fields.
  return MemoryCard{record.id,
                    metadata.mutation,
                    record.content,
                    metadata.targetRecordID,
                    MemoryDestination{metadata.targetSourceID, metadata.destinationDisplayName, metadata.namespaceName},
                    metadata.scope,
                    metadata.sensitivity,
                    metadata.retention,
                    metadata.remoteEgress,
                    metadata.originTurn,
                    metadata.expiresAt,
                    metadata.state};
}

MemoryCard MemoryWriteCoordinator::card(const MemoryProposalID& proposalID) {
  const MemoryProposalSnapshot proposal = loadProposal(proposalID);
  // The digest is checked before anything is shown, so a record that does not match its metadata
  // raises an error instead of yielding a card.
  validateDigest(proposal.record, proposal.metadata);
  return cardOf(proposal.record, proposal.metadata);
}

MemoryCard MemoryWriteCoordinator::cancel(const MemoryProposalID& proposalID) {
  const MemoryProposalSnapshot proposal = loadProposal(proposalID);
  // Past review an effect may be under way or done, and calling such a proposal cancelled could be
  // untrue. Those states are left to save, reconcile and maintenance.
  if (proposal.metadata.state != pendingReview) throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
  const MemoryProposalSnapshot cancelled = transition(proposal, MemoryCardState::cancelled, std::nullopt, true, false);
  return cardOf(cancelled.record, cancelled.metadata);
}

// Reads only what is recorded and asks no destination. An empty result means that no commit is
// recorded, not that nothing happened: a proposal in committing also gives an empty result
// although its effect may exist.
std::optional<MemoryCommitReceipt> MemoryWriteCoordinator::committedReceiptReadback(const MemoryProposalID& proposalID) {
  const MemoryProposalSnapshot proposal = loadProposal(proposalID);
  if (!(proposal.record.ownerID == ownerID_) || !(proposal.record.id == proposalID) ||
      proposal.metadata.proposalID != proposalID.rawValue()) {
    throw refusal(ContextSourceErrorCode::proposalNotFound);
  }
  validateDigest(proposal.record, proposal.metadata);
  if (proposal.metadata.state != committed || !proposal.metadata.receipt) return std::nullopt;
  // A stored receipt is checked against its proposal each time it is read back, before it is
  // handed out as proof of the commit.
  validatePersistedCommitReceipt(proposal.record, proposal.metadata, *proposal.metadata.receipt);
  return proposal.metadata.receipt;
}

// --- Destination, grant and receipts --------------------------------------------------------------------------

std::pair<std::shared_ptr<PersonalContextSource>, MemoryWriteGrant> MemoryWriteCoordinator::sourceAndCurrentGrant(
    const MemoryProposalMetadata& metadata) const {
  const auto found = sources_.find(metadata.targetSourceID);
  if (found == sources_.end()) throw context_source_error::disconnected("Configured memory destination is unavailable.");
  MemoryWriteGrant grant =
      exactGrant(*found->second, metadata.namespaceName, metadata.scope, kindOf(metadata), std::nullopt);
  // The proposal is bound to the grant it was made under, by ID and by generation. If generation 3
  // was recorded and the grant now stands at 4, the save is refused even though the ID is the
  // same.
  if (grant.grantID != metadata.grantID || grant.revocationGeneration != metadata.grantGeneration) {
    throw refusal(ContextSourceErrorCode::memoryGrantRevoked);
  }
  // The shared pointer is returned with the grant so that the caller keeps the source alive while
  // it awaits the remote call.
  return {found->second, std::move(grant)};
}

// Null covers two cases, a destination that is not configured and one that is not local. In both,
// the local store cannot settle the question, and callers must not read null as absence of the
// effect.
std::shared_ptr<PersonalContextSource> MemoryWriteCoordinator::localDestination(
    const MemoryProposalMetadata& metadata) const {
  const auto found = sources_.find(metadata.targetSourceID);
  if (found == sources_.end() || !isLocal(*found->second)) return nullptr;
  return found->second;
}

// Carries out the local effect and builds its receipt. It must run after the transition to
// committing, so that a crash in between leaves a state that settleLocalEffect can resolve from
// the store.
ContextMutationReceipt MemoryWriteCoordinator::commitLocal(const PersonalContextSource& source,
                                                           const ContextRecord& proposalRecord,
                                                           const MemoryProposalMetadata& metadata) {
  const PersonalContextSourceManifest manifest = source.manifest();
  if (metadata.mutation == MemoryCardMutation::forget) {
    // The deletion and its tombstone were stored before the effect step, in one transaction.
    if (!metadata.targetRecordID) throw context_source_error::unsupportedMutation("Forget requires an exact record ID.");
    return ContextMutationReceipt{manifest.sourceID, metadata.proposalID, *metadata.targetRecordID,
                                  "tombstone:" + *metadata.targetRecordID, "deleted", now_()};
  }
  // Prefers "fact" when the source declares it, otherwise takes the first class in the container's
  // order, and leaves the field empty when none is declared.
  std::optional<std::string> dataClass;
  if (manifest.dataClasses.contains("fact")) {
    dataClass = "fact";
  } else if (!manifest.dataClasses.empty()) {
    dataClass = *manifest.dataClasses.begin();
  }
  // The ID is worked out from the metadata by the same function that reconcileLocal and
  // localEffectProvenAbsent use. A random ID here would leave those checks unable to find the row.
  const MemoryProposalID recordID = localRecordID(metadata);
  // One instant serves both the row and the receipt. Two readings of the clock could differ, and a
  // receipt rebuilt later from the row would then not equal the one first issued.
  const Date now = now_();
  // For proposal p1 and turn t7 the provenance becomes memory.write.v1:p1:turn:t7, which ties the
  // row to the proposal that wrote it.
  store_.save(ContextRecord{recordID, ownerID_, manifest.sourceID, dataClass,
                            std::string(localProvenancePrefix) + metadata.proposalID + ":turn:" +
                                metadata.originTurn.turnID,
                            proposalRecord.content, std::nullopt, now, now});
  return ContextMutationReceipt{manifest.sourceID, metadata.proposalID, recordID.rawValue(),
                                "roridud-context:" + recordID.rawValue(), "1", now};
}

// Looks for proof that the local effect took place and rebuilds its receipt. An empty result means
// unproven only, since read errors end there too; settleLocalEffect asks localEffectProvenAbsent
// separately before it concludes that nothing happened.
std::optional<ContextMutationReceipt> MemoryWriteCoordinator::reconcileLocal(
    const PersonalContextSource& source, const ContextRecord& proposalRecord,
    const MemoryProposalMetadata& metadata) const noexcept {
  try {
    const PersonalContextSourceManifest manifest = source.manifest();
    if (metadata.mutation == MemoryCardMutation::forget) {
      // For a forget the tombstone is the proof; whether the forgotten row still exists is not
      // asked.
      if (!metadata.targetRecordID || !tombstoneIndex_->contains(manifest.sourceID, *metadata.targetRecordID)) {
        return std::nullopt;
      }
      return ContextMutationReceipt{manifest.sourceID, metadata.proposalID, *metadata.targetRecordID,
                                    "tombstone:" + *metadata.targetRecordID, "deleted", now_()};
    }
    const MemoryProposalID recordID = localRecordID(metadata);
    const ContextRecord stored = store_.load<ContextRecord>(recordID.rawValue(), ownerID_);
    // Source, content and provenance must all match. The closing colon matters: a row of proposal
    // p12 begins memory.write.v1:p12: and so does not match the prefix memory.write.v1:p1: of
    // proposal p1. The content comparison needs the proposal's text, so this check has to come
    // before the proposal is scrubbed.
    if (stored.sourceID != manifest.sourceID || stored.content != proposalRecord.content ||
        !stored.provenance.starts_with(std::string(localProvenancePrefix) + metadata.proposalID + ":")) {
      return std::nullopt;
    }
    // The time is taken from the stored row and not from the clock, so repeated checks of an
    // unchanged row give the same receipt.
    return ContextMutationReceipt{manifest.sourceID, metadata.proposalID, recordID.rawValue(),
                                  "roridud-context:" + recordID.rawValue(), "1", stored.updatedAt};
  } catch (...) {
    return std::nullopt;
  }
}

// The counterpart of reconcileLocal: true only when the store positively shows that the effect is
// missing. Every doubt and every error gives false, because a wrong true would let a save that did
// happen be repeated or cancelled.
bool MemoryWriteCoordinator::localEffectProvenAbsent(const PersonalContextSource& source,
                                                     const MemoryProposalMetadata& metadata) const noexcept {
  // Only "no such row" proves absence: a row that does not open may be the very effect.
  const auto absent = [&]<class Record>(const std::string& id) {
    try {
      (void)store_.load<Record>(id, ownerID_);
      return false;
    } catch (const LocalStoreFailure& error) {
      return error.code() == LocalStoreError::recordNotFound;
    } catch (...) {
      return false;
    }
  };
  try {
    const std::string sourceID = source.manifest().sourceID;
    // A tombstone in the index already rules out absence. When the index has none, the tombstone
    // row itself is looked up, so one that is stored but not indexed, or cannot be opened, still
    // blocks the conclusion.
    if (metadata.mutation == MemoryCardMutation::forget) {
      // The local forget deletes the row and stores its tombstone (whose identifier depends only on owner,
      // source and record) in one transaction, or stores the tombstone alone.
      if (!metadata.targetRecordID || tombstoneIndex_->contains(sourceID, *metadata.targetRecordID)) return false;
      return absent.template operator()<TombstoneRecord>(
          makeTombstone(sourceID, *metadata.targetRecordID, true).id.rawValue());
    }
    // The record is written by this proposal alone; one forgotten since would be absent too, but tombstoned.
    const std::string recordID = localRecordID(metadata).rawValue();
    return !tombstoneIndex_->contains(sourceID, recordID) && absent.template operator()<ContextRecord>(recordID);
  } catch (...) {
    return false;
  }
}

// Binds a destination's receipt to this proposal before it may be recorded. The local road, the
// remote save and the remote reconciliation all pass through here, so a receipt for another
// proposal, source or record is rejected in each.
MemoryCommitReceipt MemoryWriteCoordinator::validatedCommitReceipt(const ContextRecord& proposalRecord,
                                                                   const MemoryProposalMetadata& metadata,
                                                                   const ContextMutationReceipt& sourceReceipt) const {
  // The proposal ID serves as the idempotency key, so a receipt carrying another key belongs to
  // some other mutation.
  if (sourceReceipt.sourceID != metadata.targetSourceID || sourceReceipt.idempotencyKey != metadata.proposalID ||
      sourceReceipt.recordID.empty()) {
    throw context_source_error::invalidResponse("Memory mutation receipt identity mismatch.");
  }
  if (metadata.mutation == MemoryCardMutation::write) {
    // Recording such a write as committed would point at a record that has been forgotten.
    if (tombstoneIndex_->contains(metadata.targetSourceID, sourceReceipt.recordID)) {
      throw context_source_error::invalidResponse("Memory sink returned an exact record ID that is tombstoned.");
    }
  } else if (!metadata.targetRecordID || *metadata.targetRecordID != sourceReceipt.recordID) {
    throw context_source_error::invalidResponse("Memory forget receipt did not bind the exact record.");
  }
  return MemoryCommitReceipt{proposalRecord.id, sourceReceipt, MemoryCommitReceipt::groundingOf(sourceReceipt)};
}

// The state in the ticket is fixed, even when the proposal is still stored as committing, as it
// can be for cards from the recovery scan. The holder is told to reconcile in both cases.
MemoryReconciliationTicket MemoryWriteCoordinator::ticket(const MemoryProposalMetadata& metadata) {
  return MemoryReconciliationTicket{MemoryProposalID(metadata.proposalID), metadata.targetSourceID,
                                    metadata.proposalID, reconciliationRequired};
}

// --- The writes after an effect --------------------------------------------------------------------------------

void MemoryWriteCoordinator::persistCommitted(const MemoryProposalSnapshot& proposal,
                                              const MemoryCommitReceipt& receipt) {
  // Always compared with the snapshot the caller began with, while current moves on with each
  // reload.
  MemoryProposalSnapshot current = proposal;
  // The loop is bounded so that steady competition for the record ends in an error and not in
  // endless retries. Each turn makes at most one transition.
  for (int attempt = 0; attempt < 4; ++attempt) {
    validateSameProposalBinding(current, proposal);
    switch (current.metadata.state) {
      case committing:
      case reconciliationRequired:
        try {
          (void)transition(current, committed, receipt, true, false);
          return;
        } catch (const ContextSourceError& error) {
          // This code from transition is taken as a sign that the stored proposal has moved on,
          // which a reload can resolve. Other errors would not be helped by a retry.
          if (error.code() != ContextSourceErrorCode::memoryCardNotSavable) throw;
        }
        current = loadProposal(proposal.record.id);
        break;
      case committed:
        // Recording the same receipt twice counts as success. A different receipt for a proposal
        // already committed is a contradiction and must not overwrite the first.
        if (!current.metadata.receipt || !(*current.metadata.receipt == receipt)) {
          throw refusal(ContextSourceErrorCode::confirmationMismatch);
        }
        validatePersistedCommitReceipt(current.record, current.metadata, receipt);
        return;
      case pendingReview:
      case cancelled: throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
    }
  }
  throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
}

// Only for a save whose effect is known not to have begun. If the transition fails because the
// record moved, the result is still accepted when the reload shows the same proposal in review.
void MemoryWriteCoordinator::restorePendingAfterZeroEffect(const MemoryProposalSnapshot& proposal) {
  try {
    (void)transition(proposal, pendingReview, std::nullopt, false, false);
    return;
  } catch (const ContextSourceError& error) {
    if (error.code() != ContextSourceErrorCode::memoryCardNotSavable) throw;
  }
  const MemoryProposalSnapshot reloaded = loadProposal(proposal.record.id);
  validateSameProposalBinding(reloaded, proposal);
  if (reloaded.metadata.state != pendingReview) throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
}

// Gives a ticket for an effect that stays unknown, or the stored receipt if a commit was recorded
// in the meantime. Callers return the result as it is, so an attempt that seemed to fail can still
// end in a receipt.
MemorySaveOutcome MemoryWriteCoordinator::markReconciliationRequired(const MemoryProposalSnapshot& proposal) {
  MemoryProposalSnapshot current = proposal;
  for (int attempt = 0; attempt < 4; ++attempt) {
    validateSameProposalBinding(current, proposal);
    switch (current.metadata.state) {
      case committing:
        try {
          const MemoryProposalSnapshot marked = transition(current, reconciliationRequired, std::nullopt, false, false);
          return ticket(marked.metadata);
        } catch (const ContextSourceError& error) {
          if (error.code() != ContextSourceErrorCode::memoryCardNotSavable) throw;
        }
        current = loadProposal(proposal.record.id);
        break;
      case reconciliationRequired: {
        MemoryProposalSnapshot reloaded = loadProposal(proposal.record.id);
        validateSameProposalBinding(reloaded, proposal);
        // The ticket is given only if a fresh read shows the same revision. If 5 was held and the
        // store now has 6, the loop goes round with the new snapshot, which may already be
        // committed.
        if (reloaded.revision == current.revision) return ticket(current.metadata);
        current = std::move(reloaded);
        break;
      }
      case committed:
        if (!current.metadata.receipt) throw refusal(ContextSourceErrorCode::confirmationMismatch);
        validatePersistedCommitReceipt(current.record, current.metadata, *current.metadata.receipt);
        return *current.metadata.receipt;
      case pendingReview:
      case cancelled: throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
    }
  }
  throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
}

// --- Local effects whose outcome was not recorded -----------------------------------------------------------------

MemoryWriteCoordinator::LocalSettled MemoryWriteCoordinator::settleLocalEffect(const PersonalContextSource& source,
                                                                               const MemoryProposalSnapshot& proposal,
                                                                               bool preserveRevisionConflict,
                                                                               bool reviewAgain) {
  // Evidence of the effect is sought first, and a found effect is recorded even when the review
  // window has closed. Expiry matters only for what was never done.
  if (auto evidence = reconcileLocal(source, proposal.record, proposal.metadata)) {
    MemoryCommitReceipt receipt = validatedCommitReceipt(proposal.record, proposal.metadata, *evidence);
    persistCommitted(proposal, receipt);
    return {LocalSettlement::committed, std::move(receipt), std::nullopt};
  }
  const Date now = now_();
  // Expiry at the very instant counts as closed: with expiresAt and now both at 1000 the window is
  // over, in line with expired() in maintenance.
  const bool reviewWindowOpen = proposal.metadata.expiresAt > now;
  if (localEffectProvenAbsent(source, proposal.metadata)) {
    // Only save passes reviewAgain, because there the user is asking for the effect again. A
    // reconciliation or a maintenance pass must not revive it, so for them proven absence ends in
    // cancellation.
    if (reviewAgain && reviewWindowOpen) {
      return {LocalSettlement::backToReview, std::nullopt,
              transition(proposal, pendingReview, std::nullopt, false, preserveRevisionConflict)};
    }
    return {LocalSettlement::cancelled, std::nullopt,
            transition(proposal, cancelled, std::nullopt, true, preserveRevisionConflict)};
  }
  // Nothing is written here. The callers decide: save and reconcile mark the proposal, and
  // maintenance waits out its retention time.
  return {LocalSettlement::unproven, std::nullopt, std::nullopt};
}

// --- Save ------------------------------------------------------------------------------------------------------

Task<MemorySaveOutcome> MemoryWriteCoordinator::save(MemoryProposalID proposalID, CancellationToken cancellation) {
  // Claimed before the load, so no other save or reconcile through this coordinator can act on the
  // state that is read next.
  const InFlight inFlight(*this, proposalID.rawValue());
  MemoryProposalSnapshot proposal = loadProposal(proposalID);
  validateDigest(proposal.record, proposal.metadata);
  const MemoryCardState state = proposal.metadata.state;
  // Saving a committed proposal again returns the first receipt and never reaches the destination,
  // so a repeated request has no second effect.
  if (state == committed && proposal.metadata.receipt) {
    validatePersistedCommitReceipt(proposal.record, proposal.metadata, *proposal.metadata.receipt);
    co_return *proposal.metadata.receipt;
  }
  if (state == committing || state == reconciliationRequired) {
    const auto local = localDestination(proposal.metadata);
    // A remote effect that may be under way is not sent again, since that could apply it twice.
    // The caller gets a ticket and has to reconcile.
    if (!local) co_return markReconciliationRequired(proposal);
    LocalSettled settled = settleLocalEffect(*local, proposal, false, true);
    switch (settled.settlement) {
      case LocalSettlement::committed: co_return *settled.receipt;
      case LocalSettlement::cancelled: throw refusal(ContextSourceErrorCode::proposalExpired);
      case LocalSettlement::unproven: co_return markReconciliationRequired(proposal);
      // The snapshot is replaced by the one the transition returned. Going on with the old one
      // would start the next transition from a state the store no longer holds.
      case LocalSettlement::backToReview: proposal = std::move(*settled.proposal); break;
    }
  } else if (state != pendingReview) {
    throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
  }
  co_return co_await saveFromPending(std::move(proposal), std::move(cancellation));
}

// Runs one attempt from review to an outcome. Refusals before the transition to committing leave
// the proposal in review; after it, each failure caught below must end in a stored state that
// tells whether the effect may exist.
Task<MemorySaveOutcome> MemoryWriteCoordinator::saveFromPending(MemoryProposalSnapshot proposal,
                                                                CancellationToken cancellation) {
  if (!(proposal.metadata.expiresAt > now_())) throw refusal(ContextSourceErrorCode::proposalExpired);
  auto [source, grant] = sourceAndCurrentGrant(proposal.metadata);
  const bool local = isLocal(*source);
  // A plain pointer into the object that source owns, so source has to stay in scope until the
  // awaited commit is over.
  MCPContextSource* const typed = local ? nullptr : typedSource(*source);
  const ContextSourceMutation mutation = sourceMutation(proposal.record, proposal.metadata);
  std::shared_ptr<MemoryWriteEffectAuthorization> authorization;
  if (typed != nullptr) {
    // The authorization is issued for this exact mutation and before any state changes, so a grant
    // that is disabled or lacks the effect costs nothing to refuse.
    if (grant.enabled && grant.effects.contains(mutation.kind) && grant.effectAuthorizationIssuer) {
      authorization = grant.effectAuthorizationIssuer(mutation);
    }
    if (!authorization) throw refusal(ContextSourceErrorCode::memoryGrantRevoked);
  }

  // Durable before anything reaches the destination: from here on the effect may be under way.
  const MemoryProposalSnapshot committingProposal = transition(proposal, committing, std::nullopt, false, false);
  const MemoryProposalMetadata& metadata = committingProposal.metadata;
  if (saveStageObserver_) saveStageObserver_("committing");
  const bool forget = metadata.mutation == MemoryCardMutation::forget;
  // The tombstone comes before the effect for sources without an authorization. This stands
  // outside the try, so if it fails the error goes to the caller and the proposal stays in
  // committing, to be settled by a later save, reconcile or maintenance pass.
  if (forget && typed == nullptr) persistTombstone(metadata.targetSourceID, *metadata.targetRecordID, local);

  std::exception_ptr failed;
  try {
    ContextMutationReceipt receipt;
    if (local) {
      receipt = commitLocal(*source, committingProposal.record, metadata);
    } else if (typed != nullptr) {
      std::function<void()> onEffectEntered = [] {};
      if (forget) {
        // The tombstone is handed over as a callback and not stored here: a refusal before the
        // effect returns the proposal to review, and nothing on that road would take a tombstone
        // back. The IDs are captured by value, so the callback does not depend on the snapshot.
        onEffectEntered = [this, sourceID = metadata.targetSourceID, recordID = *metadata.targetRecordID] {
          persistTombstone(sourceID, recordID, false);
        };
      }
      receipt = co_await typed->commit(mutation, authorization, std::move(onEffectEntered), cancellation);
      // A receipt alone is not enough. If the call was cancelled or the authorization lapsed while
      // it ran, the receipt is not recorded, and with the effect entered the proposal goes to
      // reconciliation.
      if (!authorization->entered() || cancellation.isCancelled() || !authorization->validateCurrent()) {
        revokedAfterEffect();
      }
    } else {
      receipt = co_await source->commit(mutation);
    }
    if (saveStageObserver_) saveStageObserver_("written");
    const MemoryCommitReceipt validated = validatedCommitReceipt(committingProposal.record, metadata, receipt);
    if (typed != nullptr) {
      if (!authorization->entered() || cancellation.isCancelled()) revokedAfterEffect();
      // The commit is recorded through the authorization so that its validity is tied to the write
      // itself and not just to the earlier check.
      authorization->finalizeWhileCurrent([&] { persistCommitted(committingProposal, validated); }, cancellation);
    } else {
      persistCommitted(committingProposal, validated);
    }
    co_return validated;
  } catch (...) {
    // Kept so that the state can be stored first. When the effect may have happened the error is
    // dropped and the caller gets the ticket or receipt instead.
    failed = std::current_exception();
  }
  // Without an authorization nothing tells whether the destination acted; with one, its entered flag does.
  if (!authorization || authorization->entered()) co_return markReconciliationRequired(committingProposal);
  // Reached only with an authorization whose effect was never entered. The proposal goes back to
  // review before the error is raised, so the user can try again; if the restoring fails, its own
  // error replaces the first.
  restorePendingAfterZeroEffect(committingProposal);
  try {
    std::rethrow_exception(failed);
  } catch (const MemoryWriteEffectAuthorizationFailure& error) {
    // Callers get the same refusal here as for a grant found revoked before the save began. Other
    // failures pass through unchanged.
    if (error.code() == MemoryWriteEffectAuthorizationError::revokedBeforeEffect) {
      throw refusal(ContextSourceErrorCode::memoryGrantRevoked);
    }
    throw;
  }
}

// --- Reconcile -------------------------------------------------------------------------------------------------

Task<MemorySaveOutcome> MemoryWriteCoordinator::reconcile(MemoryProposalID proposalID, CancellationToken cancellation) {
  const InFlight inFlight(*this, proposalID.rawValue());
  MemoryProposalSnapshot proposal = loadProposal(proposalID);
  validateDigest(proposal.record, proposal.metadata);
  const MemoryCardState state = proposal.metadata.state;
  if (state == committed) {
    // Stricter than a missing receipt in save: a commit without its receipt cannot be confirmed,
    // so it is reported as a mismatch.
    if (!proposal.metadata.receipt) throw refusal(ContextSourceErrorCode::confirmationMismatch);
    validatePersistedCommitReceipt(proposal.record, proposal.metadata, *proposal.metadata.receipt);
    co_return *proposal.metadata.receipt;
  }
  if (state != committing && state != reconciliationRequired) {
    throw refusal(ContextSourceErrorCode::memoryCardNotSavable);
  }
  if (const auto local = localDestination(proposal.metadata)) {
    // The local store answers either way: a proven commit is recorded; a proven absence means the confirmed
    // save never took effect, and a check does not make it: the proposal is cancelled and scrubbed.
    LocalSettled settled = settleLocalEffect(*local, proposal, false, false);
    switch (settled.settlement) {
      case LocalSettlement::committed: co_return *settled.receipt;
      case LocalSettlement::cancelled: throw refusal(ContextSourceErrorCode::proposalExpired);
      case LocalSettlement::unproven:
      // Cannot arise here, because reviewAgain was passed as false; it shares the cautious answer
      // of the unproven case.
      case LocalSettlement::backToReview: co_return markReconciliationRequired(proposal);
    }
  }
  std::shared_ptr<PersonalContextSource> source;
  std::optional<MemoryWriteGrant> grant;
  // A destination that is gone or a grant that has changed leaves no one to ask, but the effect
  // may still exist. The error is swallowed and the empty source leads to a ticket, so the
  // question stays open.
  try {
    auto current = sourceAndCurrentGrant(proposal.metadata);
    source = std::move(current.first);
    grant = std::move(current.second);
  } catch (...) {
  }
  if (!source) co_return markReconciliationRequired(proposal);
  // The grant can be dereferenced because it is set together with source, which was just found not
  // to be null.
  co_return co_await reconcileRemote(std::move(source), std::move(*grant), std::move(proposal),
                                     std::move(cancellation));
}

// Asks the destination whether the mutation took effect and never commits it again. No receipt, no
// authorization or an inconclusive error all lead to a ticket; only a validated receipt is
// recorded.
Task<MemorySaveOutcome> MemoryWriteCoordinator::reconcileRemote(std::shared_ptr<PersonalContextSource> source,
                                                                MemoryWriteGrant grant, MemoryProposalSnapshot proposal,
                                                                CancellationToken cancellation) {
  // Built from the stored proposal by the same function as in saveFromPending, so the destination
  // is asked about the mutation that was sent.
  const ContextSourceMutation mutation = sourceMutation(proposal.record, proposal.metadata);
  std::exception_ptr failed;
  try {
    std::optional<ContextMutationReceipt> receipt;
    if (MCPContextSource* typed = typedSource(*source)) {
      std::shared_ptr<MemoryReconcileAuthorization> authorization;
      if (grant.enabled && grant.effects.contains(mutation.kind) && grant.reconcileAuthorizationIssuer) {
        authorization = grant.reconcileAuthorizationIssuer(mutation);
      }
      // Save refuses when no authorization is issued, but here the effect may already exist, so
      // the proposal is kept for a later reconciliation.
      if (!authorization) co_return markReconciliationRequired(proposal);
      receipt = co_await typed->reconcile(mutation, authorization, cancellation);
      if (!receipt) co_return markReconciliationRequired(proposal);
      co_return authorization->finalizeIfCurrent<MemorySaveOutcome>(
          [&]() -> MemorySaveOutcome {
            // Validation and recording both run inside the finalizing call. An exception from
            // either lands in the handler below and is sorted there like a failure of the remote
            // call.
            MemoryCommitReceipt validated = validatedCommitReceipt(proposal.record, proposal.metadata, *receipt);
            persistCommitted(proposal, validated);
            return validated;
          },
          cancellation);
    }
    receipt = co_await source->reconcile(mutation);
    if (!receipt) co_return markReconciliationRequired(proposal);
    MemoryCommitReceipt validated = validatedCommitReceipt(proposal.record, proposal.metadata, *receipt);
    persistCommitted(proposal, validated);
    co_return validated;
  } catch (...) {
    failed = std::current_exception();
  }
  if (leavesEffectUnknown(failed)) co_return markReconciliationRequired(proposal);
  // A definite error is passed on without changing the proposal here, so reconcile can be called
  // for it again.
  std::rethrow_exception(failed);
}

}  // namespace roridud
