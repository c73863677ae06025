// Taking back what the engine learned: one memory, or everything at once. Both leave tombstones in the snapshot,
// so that neither new evidence here nor anything from a paired device can bring the learning back.

#include <algorithm>
#include <limits>

#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/CorrectionText.hpp"

namespace roridud {

namespace {

using correction_text::digestHex;

// Any kind of tombstone counts here. Only the operation identifier is compared, so a repeated call
// with the same identifier finds its earlier tombstone and adds no second one.
bool hasTombstoneFor(const CorrectionLearningSnapshot& snapshot, std::string_view operationID) {
  return std::any_of(snapshot.tombstones.begin(), snapshot.tombstones.end(),
                     [&](const auto& tombstone) { return tombstone.operationID == operationID; });
}

bool hasAuditFor(const CorrectionLearningSnapshot& snapshot, std::string_view operationID) {
  return std::any_of(snapshot.audit.begin(), snapshot.audit.end(),
                     [&](const auto& event) { return event.operationID == operationID; });
}

// The clock never wraps: a tombstone that would need it to is refused before anything is changed.
void requireClockRoom(const CorrectionLearningSnapshot& snapshot, std::uint64_t tombstones) {
  // The room left is found by subtraction, because adding to the clock could itself wrap. With the
  // clock two below the maximum, two tombstones still fit and three are refused.
  if (std::numeric_limits<std::uint64_t>::max() - snapshot.logicalClock < tombstones) {
    throw CorrectionRejectionError(CorrectionRejection::invalidScope);
  }
}

// Works on the caller's copy and expects requireClockRoom to have passed. The clock is raised
// first and the tombstone carries the new value: a clock at 7 gives a tombstone at 8 and leaves
// the snapshot at 8.
void appendForgetTombstone(CorrectionLearningSnapshot& working, const OwnerID& owner, std::string operationID,
                           const CorrectionMemory& memory, Date at) {
  ++working.logicalClock;
  // The identifier is digested before operationID is moved into the tombstone below; in the other
  // order the digest would read a moved-from string.
  std::string tombstoneID =
      "correction_tombstone_" + digestHex({owner.rawValue(), operationID, "memoryForget", memory.memoryID});
  working.tombstones.push_back({.tombstoneID = std::move(tombstoneID),
                                .ownerID = owner,
                                .operationID = std::move(operationID),
                                .kind = CorrectionTombstoneKind::memoryForget,
                                .targetID = memory.memoryID,
                                .syncTargetID = CorrectionLearningEngine::syncMemoryID(memory),
                                .logicalClock = working.logicalClock,
                                .deletedThrough = at,
                                .createdAt = at});
}

void appendAudit(CorrectionLearningSnapshot& working, const OwnerID& owner, std::string_view operationID,
                 CorrectionAuditAction action, std::string_view actionName, std::string_view reason, Date at) {
  // One operation leaves one audit event, so a repeated call keeps the first event with its
  // original time and reason.
  if (hasAuditFor(working, operationID)) return;
  working.audit.push_back({.auditID = "correction_audit_" + digestHex({owner.rawValue(), operationID, actionName}),
                           .ownerID = owner,
                           .operationID = std::string(operationID),
                           .signalID = std::nullopt,
                           .sourceTurnID = std::nullopt,
                           .action = action,
                           .reasonCode = std::string(reason),
                           .occurredAt = at});
}

}  // namespace

// Builds the state without the memory on a copy, saves it, and then replaces the engine's
// snapshot. The lock is held throughout, so no registration can slip in between the copy and the
// replacement.
CorrectionLearningEngine::ForgetResult CorrectionLearningEngine::forget(std::string_view memoryID,
                                                                        std::string_view operationID,
                                                                        std::optional<Date> at) {
  const std::scoped_lock guard(lock_);
  if (!CorrectionOpaqueID::isValid(memoryID) || !CorrectionOpaqueID::isValid(operationID)) {
    throw CorrectionRejectionError(CorrectionRejection::invalidIdentifier);
  }
  const Date time = at ? *at : now_();
  // Asked before the search, since a forgotten memory is no longer in the list and would otherwise
  // be reported as notFound.
  if (isMemoryForgotten(memoryID, snapshot_)) return ForgetResult::alreadyForgotten;
  // The iterator points into snapshot_, not into the working copy, so it stays valid while the
  // copy is edited and its memory erased.
  const auto memory = std::find_if(snapshot_.memories.begin(), snapshot_.memories.end(),
                                   [&](const CorrectionMemory& m) { return m.memoryID == memoryID; });
  if (memory == snapshot_.memories.end()) return ForgetResult::notFound;

  // A forget is a rare user action: a whole working copy keeps the failed save simple.
  CorrectionLearningSnapshot working = snapshot_;
  if (!hasTombstoneFor(working, operationID)) {
    requireClockRoom(working, 1);
    appendForgetTombstone(working, ownerID_, std::string(operationID), *memory, time);
  }
  std::erase_if(working.memories, [&](const CorrectionMemory& m) { return m.memoryID == memoryID; });
  appendAudit(working, ownerID_, operationID, CorrectionAuditAction::forgotten, "forgotten", "memory_tombstoned", time);
  recomputeAll(working, time, true);
  // The save comes before the replacement. If the store throws, snapshot_ and the published
  // hot-words still hold the old state and the memory is still there.
  commit(working);
  snapshot_ = std::move(working);
  return ForgetResult::forgotten;
}

// Returns how many memories were present before the clear, or 0 when this operation was applied
// earlier. Clearing three memories for the first time normally adds four tombstones, one for each
// memory and one barrier for the owner, and returns 3.
std::size_t CorrectionLearningEngine::clearPersonalization(std::string_view operationID, std::optional<Date> at) {
  const std::scoped_lock guard(lock_);
  if (!CorrectionOpaqueID::isValid(operationID)) throw CorrectionRejectionError(CorrectionRejection::invalidIdentifier);
  const bool applied = std::any_of(snapshot_.tombstones.begin(), snapshot_.tombstones.end(), [&](const auto& t) {
    return t.operationID == operationID && t.kind == CorrectionTombstoneKind::personalizationClear;
  });
  if (applied) return 0;
  const Date time = at ? *at : now_();
  const std::size_t present = snapshot_.memories.size();

  CorrectionLearningSnapshot working = snapshot_;
  // These pointers refer to the memories in snapshot_, which stays unchanged until the save has
  // succeeded, so growing the working copy cannot invalidate them.
  std::vector<const CorrectionMemory*> toForget;
  for (const CorrectionMemory& memory : snapshot_.memories) {
    // Each memory gets an operation identifier of its own, the clear's identifier followed by a
    // colon and the memory's. Under one shared identifier, the tombstones could not be told apart
    // by operation.
    if (!hasTombstoneFor(working, std::string(operationID) + ":" + memory.memoryID)) toForget.push_back(&memory);
  }
  const bool barrierNeeded = !hasTombstoneFor(working, operationID);
  // Room is checked for the whole batch before the first tombstone, so the clock cannot run out
  // halfway through.
  requireClockRoom(working, toForget.size() + (barrierNeeded ? 1 : 0));
  for (const CorrectionMemory* memory : toForget) {
    appendForgetTombstone(working, ownerID_, std::string(operationID) + ":" + memory->memoryID, *memory, time);
  }
  if (barrierNeeded) {
    const std::string ownerScope = "owner_scope_" + digestHex({ownerID_.rawValue()});
    ++working.logicalClock;
    // The barrier stands for the owner's whole scope and names no single memory, hence no
    // syncTargetID. Registration passes an observation's own time to isCleared, so a late arrival
    // can be refused even when its memory never existed here.
    working.tombstones.push_back(
        {.tombstoneID = "correction_tombstone_" +
                        digestHex({ownerID_.rawValue(), operationID, "personalizationClear", ownerScope}),
         .ownerID = ownerID_,
         .operationID = std::string(operationID),
         .kind = CorrectionTombstoneKind::personalizationClear,
         .targetID = ownerScope,
         .syncTargetID = std::nullopt,
         .logicalClock = working.logicalClock,
         .deletedThrough = time,
         .createdAt = time});
  }
  // Evidence stays in the ledger and is only marked. A clear at time 150 retracts an entry from
  // 100, leaves one from 200 alone, and keeps the date of an entry retracted earlier.
  for (CorrectionEvidenceLedgerEntry& entry : working.evidence) {
    if (entry.occurredAt <= time && !entry.retractedAt) entry.retractedAt = time;
  }
  appendAudit(working, ownerID_, operationID, CorrectionAuditAction::cleared, "cleared", "owner_clear_barrier", time);
  working.memories.clear();
  // As in forget, a throwing store leaves the engine's snapshot as it was, because the copy
  // replaces it only after the save.
  commit(working);
  snapshot_ = std::move(working);
  return present;
}

}  // namespace roridud
