// The two background passes over the owner's context records: lifecycle maintenance (expiring, scrubbing and
// deleting proposals, and settling local proposals whose effect was never recorded) and the effect-unknown
// recovery scan. Each call handles one page; the cursor carries the pass.
#include <algorithm>
#include <tuple>

#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud {
namespace {

using enum MemoryCardState;

// The page after a cursor: the rows after its anchor's place in store order. A row inserted before that place
// meanwhile is left to the next pass; none after it is skipped, and none is looked at twice.
template <class Cursor>
SecureStoreScanPage<ContextRecord> pageAfter(SecureLocalStore& store, const OwnerID& owner,
                                             const std::optional<Cursor>& cursor) {
  constexpr std::int64_t limit = MemoryWriteCoordinator::maintenancePageLimit;
  if (!cursor) return store.scanToleratingCorruption<ContextRecord>(owner, limit, 0);
  return store.scanToleratingCorruption<ContextRecord>(
      owner, limit, SecureStorePlace{cursor->anchorCreatedAtMs, cursor->anchorStorageID});
}

bool isRevisionConflict(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalStoreFailure& failure) {
    return failure.code() == LocalStoreError::invalidStateTransition && failure.message() == "record_revision_conflict";
  } catch (...) {
    return false;
  }
}

bool isNotSavable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ContextSourceError& failure) {
    return failure.code() == ContextSourceErrorCode::memoryCardNotSavable;
  } catch (...) {
    return false;
  }
}

bool expired(const Date& expiry, const Date& now) { return expiry <= now; }

// Whether the proposal as scanned asks nothing of the pass: open for review, or finished, scrubbed and within
// its retention. Most proposals of a long store are so on every pass. Reloading such a proposal could only show
// that it changed since the scan, and a changed proposal is passed over anyway, so one that verifies as scanned
// is passed over without the reload; any other (due, unsettled, or not verifying) takes the whole road.
bool asksNothingOfThePass(const MemoryWriteCoordinator& coordinator, const ContextRecord& scanned, const Date& now) {
  const auto metadata = MemoryProposalMetadata::decode(scanned.provenance);
  if (!metadata || metadata->proposalID != scanned.id.rawValue()) return false;
  try {
    coordinator.validateDigest(scanned, *metadata);
  } catch (...) {
    return false;
  }
  const bool scrubbed = metadata->contentDisposition == MemoryProposalContentDisposition::scrubbedTerminal;
  switch (metadata->state) {
    case pendingReview: return !expired(metadata->expiresAt, now);
    case committing:
    case reconciliationRequired: return false;
    case committed: return scrubbed && (!scanned.expiresAt || !expired(*scanned.expiresAt, now));
    case cancelled: return scrubbed && !expired(metadata->expiresAt, now);
  }
  return false;
}

}  // namespace

bool MemoryWriteCoordinator::isDisguisedProposal(const ContextRecord& record) const {
  if (record.sourceID == memory_digest::proposalTag) return false;
  // Most context provenance is not JSON at all: spare it the parser.
  if (!record.provenance.starts_with('{')) return false;
  const auto metadata = MemoryProposalMetadata::decode(record.provenance);
  return metadata && metadata->schemaVersion >= 1 && metadata->schemaVersion <= 3 &&
         metadata->proposalID == record.id.rawValue();
}

MemoryProposalMaintenancePage MemoryWriteCoordinator::maintainProposalLifecycle(
    const std::optional<MemoryProposalMaintenanceCursor>& cursor) {
  const auto page = pageAfter(store_, ownerID_, cursor);
  MemoryProposalMaintenancePage result;

  for (const auto& entry : page.entries) {
    if (!entry.record) {
      ++result.corruptRecordCount;
      continue;
    }
    const ContextRecord& scanned = *entry.record;
    if (scanned.sourceID != memory_digest::proposalTag) {
      if (isDisguisedProposal(scanned)) ++result.corruptRecordCount;
      continue;
    }
    if (asksNothingOfThePass(*this, scanned, now_())) continue;
    try {
      MemoryProposalSnapshot proposal = loadProposal(scanned.id);
      if (!(proposal.record == scanned)) continue;  // changed since the scan: the next pass sees it
      validateDigest(proposal.record, proposal.metadata);
      switch (proposal.metadata.state) {
        case pendingReview:
          if (expired(proposal.metadata.expiresAt, now_())) {
            const auto cancelledProposal = transition(proposal, cancelled, std::nullopt, true, true);
            ++result.scrubbedProposalCount;
            retireTerminalProposal(cancelledProposal);
            ++result.deletedProposalCount;
          }
          break;
        case committing:
        case reconciliationRequired: {
          // Left to reconciliation, except what the local store can settle itself, and an effect that stayed
          // unproven for the bounded time after its review window; never while a save or reconciliation of this
          // process works on the proposal.
          if (!enterInFlight(proposal.metadata.proposalID)) break;
          std::exception_ptr settleFailure;
          LocalSettled settled;
          try {
            if (const auto local = localDestination(proposal.metadata)) {
              settled = settleLocalEffect(*local, proposal, true, false);
              if (settled.settlement == LocalSettlement::cancelled) {
                result.unmadeConfirmedSaves.push_back(proposal.record.id);
              }
            }
            if (settled.settlement == LocalSettlement::unproven &&
                expired(proposal.metadata.expiresAt.adding(effectUnknownRetention), now_())) {
              settled = {LocalSettlement::cancelled, std::nullopt,
                         transition(proposal, cancelled, std::nullopt, true, true)};
            }
          } catch (...) {
            settleFailure = std::current_exception();
          }
          leaveInFlight(proposal.metadata.proposalID);
          if (settleFailure) std::rethrow_exception(settleFailure);
          if (settled.settlement == LocalSettlement::committed) {
            ++result.scrubbedProposalCount;
            result.madeConfirmedSaves.push_back(proposal.record.id);
          }
          if (settled.settlement == LocalSettlement::cancelled) {
            ++result.scrubbedProposalCount;
            // Kept, scrubbed, until its review window ends, as any cancelled proposal is.
            if (expired(settled.proposal->metadata.expiresAt, now_())) {
              retireTerminalProposal(*settled.proposal);
              ++result.deletedProposalCount;
            }
          }
          break;
        }
        case committed:
        case cancelled: {
          if (proposal.metadata.contentDisposition != MemoryProposalContentDisposition::scrubbedTerminal) {
            proposal = scrubLegacyTerminalProposal(proposal, true);
            ++result.scrubbedProposalCount;
          }
          const std::optional<Date> retainedUntil = proposal.metadata.state == committed
                                                        ? proposal.record.expiresAt
                                                        : std::optional<Date>(proposal.metadata.expiresAt);
          if (retainedUntil && expired(*retainedUntil, now_())) {
            retireTerminalProposal(proposal);
            ++result.deletedProposalCount;
          }
          break;
        }
      }
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (isRevisionConflict(error)) throw;
      if (isNotSavable(error)) continue;
      if (classifyMemoryReviewDurableReadFailure(error) == MemoryReviewDurableReadFailure::retry) throw;
      ++result.corruptRecordCount;
    }
  }
  result.inspectedRecordCount = static_cast<std::int64_t>(page.entries.size());
  if (static_cast<std::int64_t>(page.entries.size()) == maintenancePageLimit) {
    const auto& last = page.entries.back();
    result.nextCursor = MemoryProposalMaintenanceCursor{(cursor ? cursor->offset : 0) + maintenancePageLimit,
                                                        last.storageID, last.createdAtMs};
  }
  return result;
}

MemoryEffectUnknownRecoveryPage MemoryWriteCoordinator::recoverableEffectUnknownCards(
    std::int64_t limit, const std::optional<MemoryEffectUnknownRecoveryCursor>& cursor) {
  MemoryEffectUnknownRecoveryPage result;
  if (limit < 1) return result;
  const std::int64_t cardLimit = std::min(limit, recoveryCardLimit);
  const auto page = pageAfter(store_, ownerID_, cursor);

  std::vector<MemoryProposalSnapshot> collected;
  std::size_t examined = 0;
  for (const auto& entry : page.entries) {
    if (static_cast<std::int64_t>(collected.size()) >= cardLimit) break;
    ++examined;
    if (!entry.record || !(entry.record->ownerID == ownerID_)) {
      ++result.corruptRecordCount;
      continue;
    }
    const ContextRecord& scanned = *entry.record;
    if (scanned.sourceID != memory_digest::proposalTag) {
      if (isDisguisedProposal(scanned)) ++result.corruptRecordCount;
      continue;
    }
    const auto decoded = MemoryProposalMetadata::decode(scanned.provenance);
    if (!decoded || decoded->schemaVersion < 1 || decoded->schemaVersion > 3 ||
        decoded->proposalID != scanned.id.rawValue()) {
      ++result.corruptRecordCount;
      continue;
    }
    // A proposal the scan would pass over is verified as scanned and not reloaded: the reload could only show
    // that it changed since the scan, and a changed one is passed over too. Nearly every proposal of a store is
    // such, and the reload was half the scan's store reads.
    if (decoded->receipt || (decoded->state != committing && decoded->state != reconciliationRequired)) {
      try {
        validateDigest(scanned, *decoded);
      } catch (...) {
        ++result.corruptRecordCount;
      }
      continue;
    }
    try {
      MemoryProposalSnapshot proposal = loadProposal(scanned.id);
      if (!(proposal.record == scanned) || !(proposal.metadata == *decoded)) {
        throw local_store_error::invalidStateTransition("record_revision_conflict");
      }
      validateDigest(proposal.record, proposal.metadata);
      const MemoryCardState state = proposal.metadata.state;
      if (proposal.metadata.receipt || (state != committing && state != reconciliationRequired)) continue;
      collected.push_back(std::move(proposal));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      switch (classifyMemoryReviewDurableReadFailure(error)) {
        case MemoryReviewDurableReadFailure::retry: throw;
        case MemoryReviewDurableReadFailure::invalid: ++result.corruptRecordCount; break;
        case MemoryReviewDurableReadFailure::gone: break;
      }
    }
  }

  std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.record.createdAt, a.record.id.rawValue()) < std::tie(b.record.createdAt, b.record.id.rawValue());
  });
  for (const MemoryProposalSnapshot& proposal : collected) {
    result.cards.push_back(MemoryEffectUnknownRecoveryCard{cardOf(proposal.record, proposal.metadata),
                                                           ticket(proposal.metadata)});
  }
  if (examined < page.entries.size() || static_cast<std::int64_t>(page.entries.size()) == maintenancePageLimit) {
    const auto& last = page.entries[examined - 1];
    result.nextCursor = MemoryEffectUnknownRecoveryCursor{
        (cursor ? cursor->offset : 0) + static_cast<std::int64_t>(examined), last.storageID, last.createdAtMs};
  }
  return result;
}

}  // namespace roridud
