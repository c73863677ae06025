/*
 * Brings a snapshot to the current schema, working on a copy so the caller's input stays as it
 * was. Schema 1 needs more than a new number: a memory forget without a cross-device identifier
 * gains one, computed from the memory it names. When that memory is gone the identifier cannot be
 * computed, so such forgets together become one clear barrier. Memories, ledger and audit are then
 * brought in line with that barrier.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/CorrectionText.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

// Doubles as the marker that the barrier and its audit event exist: both are looked up by this
// text before being added, and it feeds their digests. Changing it would let a second barrier
// through.
constexpr std::string_view kMigrationOperation = "migration_v2_legacy_forget_clear";
constexpr std::string_view kMigrationReason = "legacy_forget_clear_barrier";

std::string barrierDigestHex(const std::vector<std::string_view>& parts) { return correction_text::digestHex(parts); }

}  // namespace

CorrectionLearningSnapshot CorrectionLearningEngine::migrateToCurrentSchema(const CorrectionLearningSnapshot& input,
                                                                            const OwnerID& ownerID) {
  CorrectionLearningSnapshot out = input;
  // Any number other than 1 is simply restamped; no tombstone, memory or entry is touched.
  if (input.schemaVersion != 1) {
    out.schemaVersion = CorrectionLearningSnapshot::currentSchemaVersion;
    return out;
  }
  std::optional<Date> cutoff;
  for (auto& tombstone : out.tombstones) {
    if (tombstone.kind != CorrectionTombstoneKind::memoryForget || tombstone.syncTargetID) continue;
    const auto memory = std::find_if(out.memories.begin(), out.memories.end(),
                                     [&](const auto& m) { return m.memoryID == tombstone.targetID; });
    if (memory != out.memories.end()) {
      tombstone.syncTargetID = syncMemoryID(*memory);
    } else {
      // The latest barrier wins, since one clear has to cover every untranslatable forget:
      // barriers at 10 and 20 give a cutoff of 20.
      cutoff = cutoff ? std::max(*cutoff, tombstone.barrier()) : tombstone.barrier();
    }
  }
  out.schemaVersion = CorrectionLearningSnapshot::currentSchemaVersion;
  if (!cutoff) return out;
  const bool barrierExists = std::any_of(out.tombstones.begin(), out.tombstones.end(), [](const auto& t) {
    return t.kind == CorrectionTombstoneKind::personalizationClear && t.operationID == kMigrationOperation;
  });
  if (barrierExists) return out;
  // A barrier needs a fresh clock value: an exhausted counter refuses the migration, as it refuses any tombstone.
  if (out.logicalClock == std::numeric_limits<std::uint64_t>::max()) {
    throw CorrectionRejectionError(CorrectionRejection::invalidScope);
  }
  out.logicalClock += 1;
  const std::string& owner = ownerID.rawValue();
  const std::string ownerScope = "owner_scope_" + barrierDigestHex({owner});
  // The identifier comes from the owner and fixed text, not from a clock or random value, so
  // migrating the same owner again yields the same tombstone identifier.
  out.tombstones.push_back(
      {.tombstoneID = "correction_tombstone_" + barrierDigestHex({owner, kMigrationOperation, "personalizationClear", ownerScope}),
       .ownerID = ownerID,
       .operationID = std::string(kMigrationOperation),
       .kind = CorrectionTombstoneKind::personalizationClear,
       .targetID = ownerScope,
       .syncTargetID = std::nullopt,
       .logicalClock = out.logicalClock,
       .deletedThrough = *cutoff,
       .createdAt = *cutoff});

  std::set<std::string, std::less<>> retractedSignals;
  for (const auto& tombstone : out.tombstones) {
    if (tombstone.kind == CorrectionTombstoneKind::evidenceRetraction) retractedSignals.insert(tombstone.targetID);
  }
  std::set<std::string, std::less<>> liveMemories;
  for (const auto& entry : out.evidence) {
    // Strictly later than the cutoff, matching isCleared, which counts a time equal to the barrier
    // as cleared. With a cutoff of 20, an entry at 20 supports nothing and one at 21 does.
    if (entry.occurredAt > *cutoff && !entry.retractedAt && !retractedSignals.contains(entry.signalID)) {
      liveMemories.insert(entry.memoryID);
    }
  }
  // A memory survives on one live ledger entry or on a paired device's confirmation given after
  // the cutoff; either is enough.
  std::erase_if(out.memories, [&](const CorrectionMemory& memory) {
    const bool confirmedAfter = memory.replicatedConfirmation && memory.replicatedConfirmation->confirmedAt > *cutoff;
    return !liveMemories.contains(memory.memoryID) && !confirmedAfter;
  });
  for (auto& entry : out.evidence) {
    // Entries stay in the ledger marked as retracted, and an earlier retraction keeps its own
    // time.
    if (entry.occurredAt <= *cutoff && !entry.retractedAt) entry.retractedAt = *cutoff;
  }
  const bool audited = std::any_of(out.audit.begin(), out.audit.end(),
                                   [](const auto& event) { return event.operationID == kMigrationOperation; });
  if (!audited) {
    out.audit.push_back({.auditID = "correction_audit_" + barrierDigestHex({owner, kMigrationOperation, "cleared"}),
                         .ownerID = ownerID,
                         .operationID = std::string(kMigrationOperation),
                         .signalID = std::nullopt,
                         .sourceTurnID = std::nullopt,
                         .action = CorrectionAuditAction::cleared,
                         .reasonCode = std::string(kMigrationReason),
                         .occurredAt = *cutoff});
  }
  return out;
}

}  // namespace roridud
