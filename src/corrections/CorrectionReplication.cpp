// What a paired device sends: its retractions (tombstones) and its promoted corrections. Evidence never leaves
// the device that observed it, so a received correction carries only its aggregate, and is trusted only after
// strict validation; whatever a tombstone here or there retracted stays retracted.

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/CorrectionText.hpp"

namespace roridud {

namespace {

using correction_text::digestHex;
using ReplicationError = CorrectionReplicationError;

constexpr std::string_view kReplicatedWhy = "Confirmed on a paired device; local evidence was not imported.";

// Looks for the operation ID alone, so an event with the same ID but another action also counts as
// present.
bool hasMergeAudit(const CorrectionLearningSnapshot& snapshot, std::string_view operationID) {
  return std::any_of(snapshot.audit.begin(), snapshot.audit.end(),
                     [&](const auto& event) { return event.operationID == operationID; });
}

// Adds at most one event per operation ID, so recording an operation again leaves the audit as it
// was. The audit ID is a digest of owner, operation and action without the time, so it does not
// depend on when the merge ran.
void appendMergeAudit(CorrectionLearningSnapshot& working, const OwnerID& owner, const std::string& operationID,
                 CorrectionAuditAction action, std::string_view reason, Date at) {
  if (hasMergeAudit(working, operationID)) return;
  working.audit.push_back({.auditID = "correction_audit_" + digestHex({owner.rawValue(), operationID, rawValue(action)}),
                           .ownerID = owner,
                           .operationID = operationID,
                           .signalID = std::nullopt,
                           .sourceTurnID = std::nullopt,
                           .action = action,
                           .reasonCode = std::string(reason),
                           .occurredAt = at});
}

// A tombstone must belong to this owner, carry valid identifiers and have an ID not yet held. The
// search runs over the working copy, so one listed twice in a batch is applied once. A refusal is
// silent: the caller skips that tombstone and goes on with the rest.
bool acceptable(const CorrectionLearningTombstone& tombstone, const CorrectionLearningSnapshot& working,
                const OwnerID& owner) {
  const auto known = std::any_of(working.tombstones.begin(), working.tombstones.end(),
                                 [&](const auto& t) { return t.tombstoneID == tombstone.tombstoneID; });
  return tombstone.ownerID == owner && !known && CorrectionOpaqueID::isValid(tombstone.tombstoneID) &&
         CorrectionOpaqueID::isValid(tombstone.operationID) && CorrectionOpaqueID::isValid(tombstone.targetID) &&
         (!tombstone.syncTargetID || CorrectionOpaqueID::isValid(*tombstone.syncTargetID));
}

// A retraction from a paired device whose clock runs ahead still counts, a forget above all: a forget dropped is a
// word the user wanted gone. Only its times are held to the moment it arrives, so that a clear or a retraction
// dated into the future covers nothing learned here after that moment.
CorrectionLearningTombstone bounded(CorrectionLearningTombstone tombstone, Date arrival) {
  tombstone.createdAt = std::min(tombstone.createdAt, arrival);
  // A missing deletedThrough stays missing, and barrier() then falls back on the createdAt limited
  // above. With arrival at 100, a createdAt of 130 and a deletedThrough of 120 both become 100.
  if (tombstone.deletedThrough) tombstone.deletedThrough = std::min(*tombstone.deletedThrough, arrival);
  return tombstone;
}

// Carries out one tombstone on the records the working copy holds at this moment. Evidence is
// marked and kept, while memories are erased. Nothing is recomputed here; the caller does that
// once, after the whole batch.
void apply(const CorrectionLearningTombstone& tombstone, CorrectionLearningSnapshot& working) {
  switch (tombstone.kind) {
    case CorrectionTombstoneKind::evidenceRetraction:
      for (auto& entry : working.evidence) {
        // An entry that already has a retraction time keeps it, so a second tombstone for the same
        // signal does not move the date.
        if (entry.signalID == tombstone.targetID && !entry.retractedAt) entry.retractedAt = tombstone.barrier();
      }
      return;
    case CorrectionTombstoneKind::memoryForget:
      std::erase_if(working.memories, [&](const CorrectionMemory& memory) {
        // The target may be named by the local memory ID or by the sync ID. The second is compared
        // only when the tombstone carries one.
        return memory.memoryID == tombstone.targetID ||
               (tombstone.syncTargetID && CorrectionLearningEngine::syncMemoryID(memory) == *tombstone.syncTargetID);
      });
      return;
    case CorrectionTombstoneKind::personalizationClear: {
      const Date cutoff = tombstone.barrier();
      std::set<std::string, std::less<>> retracted;
      // Signals retracted by a tombstone are gathered as well, because an entry counts as
      // retracted here through its own mark or through a tombstone in the working copy.
      for (const auto& t : working.tombstones) {
        if (t.kind == CorrectionTombstoneKind::evidenceRetraction) retracted.insert(t.targetID);
      }
      std::set<std::string, std::less<>> fresh;
      for (const auto& entry : working.evidence) {
        // The comparison is strict: with a cutoff of 100, an entry from 100 is covered by the
        // clear, while one from 101 keeps its memory alive.
        if (entry.occurredAt > cutoff && !entry.retractedAt && !retracted.contains(entry.signalID)) {
          fresh.insert(entry.memoryID);
        }
      }
      // A memory survives the clear through fresh evidence here or through a paired device's
      // confirmation dated after the cutoff; either is enough.
      std::erase_if(working.memories, [&](const CorrectionMemory& memory) {
        const bool confirmedAfter = memory.replicatedConfirmation && memory.replicatedConfirmation->confirmedAt > cutoff;
        return !fresh.contains(memory.memoryID) && !confirmedAfter;
      });
      // Entries up to the cutoff are marked even when their memory survives, so a memory kept for
      // one fresh entry does not keep its older ones unretracted.
      for (auto& entry : working.evidence) {
        if (entry.occurredAt <= cutoff && !entry.retractedAt) entry.retractedAt = cutoff;
      }
      return;
    }
  }
}

std::size_t characters(std::string_view text) {
  // For ASCII the byte count serves as the character count, which spares the grapheme
  // segmentation.
  return text::isAscii(text) ? text.size() : text::graphemeCount(text);
}

// Throws invalidAggregate at the first condition that does not hold, so the caller learns that the
// correction was refused but not which rule it broke.
void validateReplicated(const ReplicatedConfirmedCorrection& c, Date receivedAt) {
  const auto require = [](bool holds) {
    if (!holds) throw ReplicationError(ReplicationError::Case::invalidAggregate);
  };
  const auto& p = c.provenance;
  require(c.kind == CorrectionMemoryKind::lexicon || c.kind == CorrectionMemoryKind::style);
  // The text must arrive already normalised. It is compared rather than repaired, because the ID
  // check below and the stored memory use it exactly as received.
  require(c.cue == CorrectionLearningEngine::normalizedForMigration(c.cue) &&
          c.preferredValue == CorrectionLearningEngine::normalizedForMigration(c.preferredValue));
  // The limit counts UTF-8 bytes, not characters: 53 Han characters of three bytes each make 159
  // and pass, 54 make 162 and are refused.
  require(!c.cue.empty() && !c.preferredValue.empty() && c.cue != c.preferredValue && c.cue.size() <= 160 &&
          c.preferredValue.size() <= 160);
  require(CorrectionOpaqueID::isValid(c.scope.identifier) && CorrectionOpaqueID::isValid(c.syncMemoryID));
  // Computing the ID again from kind, scope, cue and value ties it to the content, so a record
  // whose text no longer fits its ID is refused.
  require(c.syncMemoryID == CorrectionLearningEngine::syncMemoryID(c.kind, c.scope, c.cue, c.preferredValue));
  require(c.confidence >= 0.9 && c.confidence <= 1.0);  // false for NaN
  require(SensitiveDataFilter::classify(c.cue).empty() && SensitiveDataFilter::classify(c.preferredValue).empty());
  require(p.syncRecordID == "correction:" + c.syncMemoryID);
  require(CorrectionOpaqueID::isValid(p.sourceDeviceID) && CorrectionOpaqueID::isValid(p.confirmationReceiptID));
  require(p.syncLogicalClock != 0 && p.sourceVersion != 0);
  // The evidence count must equal the smaller of the two distinct counts. Four turns with three
  // receipts allow exactly 3, while five turns with two receipts allow only 2 and fail the
  // minimum.
  require(p.independentEvidenceCount >= 3 &&
          p.independentEvidenceCount == std::min(p.distinctTurnCount, p.distinctAttributionReceiptCount));
  // Both times may lie ahead of the arrival by the tolerated skew and no more. Unlike a
  // tombstone's times, later ones are refused, not pulled back.
  const Date latest = receivedAt.adding(CorrectionLearningEngine::toleratedClockSkew);
  require(p.confirmedAt > Date::fromUnixSeconds(0) && p.sourceUpdatedAt >= p.confirmedAt && p.confirmedAt <= latest &&
          p.sourceUpdatedAt <= latest);
  // Style text must also be a single line of at most 120 characters, so 130 ASCII letters fit the
  // byte limit above but fail here.
  if (c.kind == CorrectionMemoryKind::style) {
    require(c.cue.find('\n') == std::string::npos && c.preferredValue.find('\n') == std::string::npos &&
            characters(c.cue) <= 120 && characters(c.preferredValue) <= 120);
  }
}

// Compares field by field, the source version first; the other fields only break ties, so which of
// two confirmations wins does not depend on arrival order. The tuple holds references into the
// argument and must not outlive it.
auto provenanceOrder(const CorrectionReplicationProvenance& p) {
  return std::tie(p.sourceVersion, p.confirmationReceiptID, p.syncLogicalClock, p.sourceDeviceID);
}

}  // namespace

// The commit comes before the assignment, so if it throws, snapshot_ keeps its former state. This
// takes no lock itself; the merge methods call it while holding lock_.
void CorrectionLearningEngine::adopt(CorrectionLearningSnapshot working) {
  commit(working);
  snapshot_ = std::move(working);
}

// Works on a copy under the lock, so readers see the whole batch or none of it. The time is read
// once and bounds each tombstone by the same instant.
void CorrectionLearningEngine::mergeTombstones(const std::vector<CorrectionLearningTombstone>& tombstones) {
  const std::scoped_lock guard(lock_);
  const Date mergeTime = now_();
  CorrectionLearningSnapshot working = snapshot_;
  bool changed = false;
  for (const auto& received : tombstones) {
    if (!acceptable(received, working, ownerID_)) continue;
    const CorrectionLearningTombstone tombstone = bounded(received, mergeTime);
    // The logical clock only moves forward: at 7, a received 5 leaves it at 7 and a received 9
    // raises it to 9.
    working.logicalClock = std::max(working.logicalClock, tombstone.logicalClock);
    working.tombstones.push_back(tombstone);
    apply(tombstone, working);
    appendMergeAudit(working, ownerID_, "merge:" + tombstone.tombstoneID, CorrectionAuditAction::tombstoneMerged,
                rawValue(tombstone.kind), tombstone.createdAt);
    changed = true;
  }
  // If each tombstone was skipped, nothing is recomputed or committed.
  if (!changed) return;
  recomputeAll(working, mergeTime, true);
  adopt(std::move(working));
}

// Returns how many corrections were added or updated; one that is forgotten, cleared or not newer
// is skipped without being counted. A throw for a single correction abandons the whole batch,
// including those already merged into the copy, since snapshot_ is replaced only at the end.
std::size_t CorrectionLearningEngine::mergeReplicatedConfirmedCorrections(
    const std::vector<ReplicatedConfirmedCorrection>& corrections) {
  const std::scoped_lock guard(lock_);
  const Date received = now_();
  CorrectionLearningSnapshot working = snapshot_;
  std::vector<const ReplicatedConfirmedCorrection*> ordered;
  ordered.reserve(corrections.size());
  for (const auto& correction : corrections) ordered.push_back(&correction);
  // Brings corrections with the same sync ID together, in the order provenanceOrder uses, so the
  // oldest is merged first. If versions 3 and 2 of a new correction arrive together, 2 is added, 3
  // then replaces its confirmation, and both are counted. The pointers refer into the caller's
  // vector, which stays unchanged during the call.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::tie(a->syncMemoryID, a->provenance.sourceVersion, a->provenance.confirmationReceiptID,
                    a->provenance.syncLogicalClock, a->provenance.sourceDeviceID) <
           std::tie(b->syncMemoryID, b->provenance.sourceVersion, b->provenance.confirmationReceiptID,
                    b->provenance.syncLogicalClock, b->provenance.sourceDeviceID);
  });

  std::size_t count = 0;
  for (const ReplicatedConfirmedCorrection* c : ordered) {
    // Runs before the check for retractions, so a malformed correction throws even if it would
    // have been skipped.
    validateReplicated(*c, received);
    // The owner is part of this ID, unlike the parts given for the sync ID. Cue and value are
    // lowercased, so corrections that differ only in letter case reach the same memory.
    const std::string memoryID =
        "correction_" + digestHex({"v1", ownerID_.rawValue(), rawValue(c->kind), rawValue(c->scope.kind),
                                   c->scope.identifier, text::lowercased(c->cue), text::lowercased(c->preferredValue)});
    CorrectionReplicationProvenance local = c->provenance;
    // Whatever arrival time the sender filled in is replaced by this device's own.
    local.receivedAt = received;
    // The clear is tested against the confirmation time, not the arrival, so an old confirmation
    // delivered late does not count as new learning.
    if (isMemoryForgotten(memoryID, working) || isSyncMemoryForgotten(c->syncMemoryID, working) ||
        isCleared(c->provenance.confirmedAt, working)) {
      continue;
    }
    const auto existing = std::find_if(working.memories.begin(), working.memories.end(),
                                       [&](const CorrectionMemory& memory) { return memory.memoryID == memoryID; });
    if (existing == working.memories.end()) {
      const auto& p = c->provenance;
      // The new memory starts out promoted with an empty provenance list; the sender's counts go
      // into the receipt. Its dates come from the confirmation and the source update, not from the
      // arrival.
      working.memories.push_back({.memoryID = memoryID,
                                  .ownerID = ownerID_,
                                  .kind = c->kind,
                                  .scope = c->scope,
                                  .cue = c->cue,
                                  .preferredValue = c->preferredValue,
                                  .stage = CorrectionEvidenceStage::promoted,
                                  .confidence = c->confidence,
                                  .why = std::string(kReplicatedWhy),
                                  .provenance = {},
                                  .replicatedConfirmation = local,
                                  .receipt = {.receiptID = p.confirmationReceiptID,
                                              .independentEvidenceCount = p.independentEvidenceCount,
                                              .distinctTurnCount = p.distinctTurnCount,
                                              .distinctAttributionReceiptCount = p.distinctAttributionReceiptCount,
                                              .hasContradiction = false,
                                              .lastEvidenceAt = p.confirmedAt},
                                  .validAt = p.confirmedAt,
                                  .expiresAt = std::nullopt,
                                  .version = p.sourceVersion,
                                  .createdAt = p.confirmedAt,
                                  .updatedAt = p.sourceUpdatedAt});
    } else {
      CorrectionMemory& memory = *existing;
      // A matching ID is not enough, since it was built from lowercased text. Here cue and value
      // must match exactly, with the stored ones normalised first as the received ones already
      // are.
      const bool same = memory.kind == c->kind && memory.scope == c->scope &&
                        normalizedForMigration(memory.cue) == c->cue &&
                        normalizedForMigration(memory.preferredValue) == c->preferredValue;
      if (!same) throw ReplicationError(ReplicationError::Case::semanticIdentityMismatch);
      // An equal or older confirmation is passed over before the audit and the count, so
      // delivering the same correction twice leaves the memory unchanged.
      if (memory.replicatedConfirmation &&
          !(provenanceOrder(local) > provenanceOrder(*memory.replicatedConfirmation))) {
        continue;
      }
      memory.replicatedConfirmation = local;
      // Taking the larger value keeps local progress: a memory at version 6 stays there when the
      // source reports 4. Confidence, receipt and stage are not touched in this branch.
      memory.version = std::max(memory.version, local.sourceVersion);
      memory.updatedAt = std::max(memory.updatedAt, local.sourceUpdatedAt);
    }
    const auto& p = c->provenance;
    // Record, device, clock and receipt together name the operation, so seeing the same four again
    // adds no second audit event.
    const std::string operationID = "replicated_" + digestHex({p.syncRecordID, p.sourceDeviceID,
                                                               std::to_string(p.syncLogicalClock),
                                                               p.confirmationReceiptID});
    appendMergeAudit(working, ownerID_, operationID, CorrectionAuditAction::replicatedConfirmed, "e2ee_promoted_aggregate",
                received);
    ++count;
  }
  if (count == 0) return 0;
  recomputeAll(working, received, false);
  adopt(std::move(working));
  return count;
}

// Returns copies, so the caller can use them after the lock is released. The reversed comparison
// puts the latest update first and, at equal times, the larger memory ID first.
std::vector<CorrectionMemory> CorrectionLearningEngine::viewMemories() const {
  const std::scoped_lock guard(lock_);
  std::vector<CorrectionMemory> memories;
  for (const auto& memory : snapshot_.memories) {
    if (!isMemoryForgotten(memory.memoryID, snapshot_)) memories.push_back(memory);
  }
  std::stable_sort(memories.begin(), memories.end(), [](const CorrectionMemory& a, const CorrectionMemory& b) {
    return std::tie(a.updatedAt, a.memoryID) > std::tie(b.updatedAt, b.memoryID);
  });
  return memories;
}

std::vector<CorrectionLearningTombstone> CorrectionLearningEngine::viewTombstones() const {
  const std::scoped_lock guard(lock_);
  std::vector<CorrectionLearningTombstone> tombstones = snapshot_.tombstones;
  // Tombstones with equal clocks keep their stored order, because the sort is stable.
  std::stable_sort(tombstones.begin(), tombstones.end(),
                   [](const auto& a, const auto& b) { return a.logicalClock < b.logicalClock; });
  return tombstones;
}

}  // namespace roridud
