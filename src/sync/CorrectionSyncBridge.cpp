/*
 * Turns promoted corrections and their tombstones into sync records, and turns what other devices
 * published back into values that correction learning can merge. Both export paths first compare
 * local state with the merged state, so a repeated pass enqueues just what is new or stronger. Two
 * limits apply: the caller's room in the outbox, and the merged state's own room for new records.
 * What does not fit is counted as waiting. The imports read the merged state, drop what is already
 * known or came from this device, and pass the rest to the correction engine.
 */
#include "sync/CorrectionSyncBridge.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/SensitiveDataFilter.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "sync/SyncEngine.hpp"

namespace roridud::sync {

namespace {

constexpr std::string_view kCorrectionPrefix = "correction:";

// Keeps the fraction: 1500 becomes 1.5 seconds, not 1.
Date fromMilliseconds(std::int64_t milliseconds) {
  return Date::fromUnixSeconds(static_cast<double>(milliseconds) / 1000.0);
}

// Null for another kind, for an entry without a record, and for a record whose payload is of
// another type. The pointer leads into the entry, so it must not outlive it.
const SyncCorrectionPayload* correctionPayload(const SyncMergedEntry& entry) {
  if (entry.key.kind != SyncRecordKind::correction || !entry.record) return nullptr;
  return std::get_if<SyncCorrectionPayload>(&entry.record->payload.value);
}

// The evidence count must equal the smaller of the two distinct counts: with 4 turns and 3
// attribution receipts it has to be 3. As it must also be at least 3, neither distinct count can
// be lower. Cue and preferred value must both pass the sensitive-data filter, since they leave the
// device as they are.
bool exportable(const CorrectionMemory& memory) {
  const auto& receipt = memory.receipt;
  return memory.stage == CorrectionEvidenceStage::promoted &&
         (memory.kind == CorrectionMemoryKind::lexicon || memory.kind == CorrectionMemoryKind::style) &&
         !memory.provenance.empty() && receipt.independentEvidenceCount >= 3 &&
         receipt.independentEvidenceCount == std::min(receipt.distinctTurnCount, receipt.distinctAttributionReceiptCount) &&
         !receipt.hasContradiction && SensitiveDataFilter::classify(memory.cue).empty() &&
         SensitiveDataFilter::classify(memory.preferredValue).empty();
}

// Confidence, version, evidence and times are left out: a change in those alone is a matter of
// strength, not of identity.
bool sameSemanticIdentity(const SyncCorrectionPayload& a, const SyncCorrectionPayload& b) {
  return a.memoryID == b.memoryID && a.kind == b.kind && a.scope.kind == b.scope.kind &&
         a.scope.identifier == b.scope.identifier && a.cue == b.cue && a.preferredValue == b.preferredValue;
}

// Compared from left to right, so the version decides first: version 3 with 3 pieces of evidence
// beats version 2 with 9. The receipt identifier comes last and gives a fixed order when all
// numbers are equal. The tuple holds references, so the payload must outlive it.
auto strength(const SyncCorrectionPayload& p) {
  return std::tie(p.version, p.independentEvidenceCount, p.distinctTurnCount, p.distinctAttributionReceiptCount,
                  p.confirmationReceiptID);
}

// The memory identifier here is the one the learning engine derives for sync, not the local one.
// The record identifier is built from it, so it decides which published record this correction is
// compared with.
SyncCorrectionPayload payloadOf(const CorrectionMemory& memory) {
  SyncCorrectionPayload payload;
  payload.schemaVersion = 2;
  payload.memoryID = CorrectionLearningEngine::syncMemoryID(memory);
  payload.kind = memory.kind;
  payload.scope = memory.scope;
  payload.cue = memory.cue;
  payload.preferredValue = memory.preferredValue;
  payload.stage = CorrectionEvidenceStage::promoted;
  payload.confidence = memory.confidence;
  payload.version = memory.version;
  payload.confirmationReceiptID = memory.receipt.receiptID;
  payload.independentEvidenceCount = memory.receipt.independentEvidenceCount;
  payload.distinctTurnCount = memory.receipt.distinctTurnCount;
  payload.distinctAttributionReceiptCount = memory.receipt.distinctAttributionReceiptCount;
  payload.confirmedAtMillis = millisecondsSince1970(memory.receipt.lastEvidenceAt);
  payload.sourceUpdatedAtMillis = millisecondsSince1970(memory.updatedAt);
  return payload;
}

SyncCorrectionTombstoneMetadata metadataOf(const CorrectionLearningTombstone& tombstone) {
  // Filled by position, so the order must match the struct's fields. The empty optional is the
  // deletion bound, set below when the tombstone has one.
  SyncCorrectionTombstoneMetadata metadata{tombstone.tombstoneID,
                                           tombstone.operationID,
                                           tombstone.kind,
                                           tombstone.targetID,
                                           tombstone.syncTargetID,
                                           tombstone.logicalClock,
                                           std::nullopt,
                                           millisecondsSince1970(tombstone.createdAt)};
  if (tombstone.deletedThrough) metadata.deletedThroughMillis = millisecondsSince1970(*tombstone.deletedThrough);
  // The optional fields are checked only when present, and the times must be at least one
  // millisecond after the epoch.
  const bool valid = CorrectionOpaqueID::isValid(metadata.tombstoneID) && CorrectionOpaqueID::isValid(metadata.operationID) &&
                     CorrectionOpaqueID::isValid(metadata.targetID) &&
                     (!metadata.syncTargetID || CorrectionOpaqueID::isValid(*metadata.syncTargetID)) &&
                     metadata.createdAtMillis >= 1 && (!metadata.deletedThroughMillis || *metadata.deletedThroughMillis >= 1);
  if (!valid) throw SyncError::invalidPayload("invalid correction tombstone");
  return metadata;
}

// Dereferences the record without a check, so call it only for an entry from which
// correctionPayload gave a payload.
ReplicatedConfirmedCorrection replicatedOf(const SyncMergedEntry& entry, const SyncCorrectionPayload& payload) {
  const SyncVersionedRecord& record = *entry.record;
  return {.syncMemoryID = payload.memoryID,
          .kind = payload.kind,
          .scope = payload.scope,
          .cue = payload.cue,
          .preferredValue = payload.preferredValue,
          .confidence = payload.confidence,
          .provenance = {.syncRecordID = entry.key.recordID,
                         .sourceDeviceID = record.sourceDeviceID,
                         .syncLogicalClock = record.logicalClock,
                         .sourceVersion = payload.version,
                         .confirmationReceiptID = payload.confirmationReceiptID,
                         .independentEvidenceCount = payload.independentEvidenceCount,
                         .distinctTurnCount = payload.distinctTurnCount,
                         .distinctAttributionReceiptCount = payload.distinctAttributionReceiptCount,
                         .confirmedAt = fromMilliseconds(payload.confirmedAtMillis),
                         .sourceUpdatedAt = fromMilliseconds(payload.sourceUpdatedAtMillis),
                         .receivedAt = fromMilliseconds(record.createdAtMillis)}};
}

}  // namespace

std::size_t CorrectionSyncBridge::exportPromotedUpserts() {
  return exportPromotedUpserts(std::numeric_limits<std::size_t>::max()).enqueued;
}

SyncExportCount CorrectionSyncBridge::exportPromotedUpserts(std::size_t room) {
  std::map<std::string, SyncCorrectionPayload, std::less<>> published;
  for (const SyncMergedEntry& entry : sync_.currentEntries()) {
    if (const auto* payload = correctionPayload(entry)) published.emplace(entry.key.recordID, *payload);
  }
  // Points into the vector of memories below, which therefore must stay alive and unchanged until
  // the enqueueing is done.
  struct Due {
    const CorrectionMemory* memory;
    SyncCorrectionPayload payload;
    std::string recordID;
  };
  std::vector<CorrectionMemory> memories = corrections_.viewMemories();
  std::vector<Due> due;
  for (const CorrectionMemory& memory : memories) {
    if (!exportable(memory)) continue;
    SyncCorrectionPayload payload = payloadOf(memory);
    std::string recordID = std::string(kCorrectionPrefix) + payload.memoryID;
    // Skipped when the published record means the same and is at least as strong. Equal strength
    // counts as published, which keeps an unchanged correction from being enqueued on every pass.
    // A differing identity makes it due whatever its strength.
    if (const auto stored = published.find(recordID);
        stored != published.end() && sameSemanticIdentity(stored->second, payload) &&
        !(strength(payload) > strength(stored->second))) {
      continue;
    }
    due.push_back({&memory, std::move(payload), std::move(recordID)});
  }
  SyncExportCount count;
  // A correction not yet published needs a record of the merged state; one published before is only changed.
  std::size_t recordRoom = sync_.roomForNewRecords();
  // With room 2 and space for one new record, take new A, new B and changed C: A fits and uses the
  // space, B waits and sets recordBoundMet, C still fits because its record exists.
  std::vector<Due> fitting;
  for (Due& entry : due) {
    const bool fresh = !published.contains(entry.recordID);
    // The view comes newest first: what fits is the newest.
    if (fitting.size() == room || (fresh && recordRoom == 0)) {
      ++count.waiting;
      if (fresh && recordRoom == 0) count.recordBoundMet = true;
      continue;
    }
    if (fresh) --recordRoom;
    fitting.push_back(std::move(entry));
  }
  due = std::move(fitting);
  // Selection needed the newest first; enqueueing goes by local identifier, so the order of the
  // rows does not depend on update times.
  std::stable_sort(due.begin(), due.end(),
                   [](const Due& a, const Due& b) { return a.memory->memoryID < b.memory->memoryID; });
  std::vector<std::pair<SyncPayload, std::string>> upserts;
  upserts.reserve(due.size());
  for (const Due& entry : due) upserts.emplace_back(SyncPayload{entry.payload}, entry.recordID);
  count.enqueued += sync_.enqueueAll(upserts).size();
  return count;
}

std::size_t CorrectionSyncBridge::exportTombstones(std::uint64_t afterLogicalClock) {
  return exportTombstones(afterLogicalClock, std::numeric_limits<std::size_t>::max()).enqueued;
}

SyncExportCount CorrectionSyncBridge::exportTombstones(std::uint64_t afterLogicalClock, std::size_t room) {
  SyncExportCount count;
  // Every tombstone is a record of its own in the merged state.
  std::size_t recordRoom = sync_.roomForNewRecords();
  for (const CorrectionLearningTombstone& tombstone : corrections_.viewTombstones()) {
    // The bound is exclusive: after clock 7, a tombstone at 7 is skipped and one at 8 is
    // considered.
    if (tombstone.logicalClock <= afterLogicalClock) continue;
    // Checked before the merged state and the room are looked at, so an invalid tombstone throws
    // even when it would have had to wait. Deletions recorded earlier in the loop are not undone
    // here.
    const SyncCorrectionTombstoneMetadata metadata = metadataOf(tombstone);
    const std::string recordID = std::string(correctionTombstonePrefix) + metadata.tombstoneID;
    // Makes a repeated export harmless: what is already recorded takes no room and is not counted
    // as waiting.
    if (sync_.isTombstoned(SyncRecordKind::correction, recordID)) continue;
    if (count.enqueued == room || recordRoom == 0) {
      ++count.waiting;
      if (recordRoom == 0) count.recordBoundMet = true;
      continue;
    }
    --recordRoom;
    sync_.deleteRecord(SyncRecordKind::correction, recordID, metadata);
    ++count.enqueued;
  }
  return count;
}

std::size_t CorrectionSyncBridge::importTombstones() {
  std::set<std::string, std::less<>> known;
  for (const auto& tombstone : corrections_.viewTombstones()) known.insert(tombstone.tombstoneID);
  std::vector<CorrectionLearningTombstone> fresh;
  for (const SyncCorrectionTombstoneMetadata& metadata : sync_.correctionTombstones()) {
    if (known.contains(metadata.tombstoneID)) continue;
    fresh.push_back({.tombstoneID = metadata.tombstoneID,
                     .ownerID = corrections_.ownerID(),
                     .operationID = metadata.operationID,
                     .kind = metadata.kind,
                     .targetID = metadata.targetID,
                     .syncTargetID = metadata.syncTargetID,
                     .logicalClock = metadata.correctionLogicalClock,
                     .deletedThrough = metadata.deletedThroughMillis
                                           ? std::optional(fromMilliseconds(*metadata.deletedThroughMillis))
                                           : std::nullopt,
                     .createdAt = fromMilliseconds(metadata.createdAtMillis)});
  }
  // With nothing new the correction engine's merge is not called at all.
  if (fresh.empty()) return 0;
  corrections_.mergeTombstones(fresh);
  return fresh.size();
}

std::size_t CorrectionSyncBridge::importPromotedUpserts() {
  std::vector<ReplicatedConfirmedCorrection> received;
  for (const SyncMergedEntry& entry : sync_.currentEntries()) {
    const auto* payload = correctionPayload(entry);
    // This device's own records come back in the merged state; they are left out so that it does
    // not take its own corrections for replicated evidence.
    if (payload != nullptr && entry.record->sourceDeviceID != sync_.deviceID()) {
      received.push_back(replicatedOf(entry, *payload));
    }
  }
  try {
    // The usual path: one merge for the whole list. Errors other than a replication refusal go on
    // to the caller.
    return corrections_.mergeReplicatedConfirmedCorrections(received);
  } catch (const CorrectionReplicationError&) {
    // One correction that cannot be applied here (a paired device's clock a day ahead, a local correction that
    // differs only in letter case) refuses the whole list, and would every pass: the others go in one at a time,
    // and the refused one is offered again by the next pass.
  }
  std::size_t applied = 0;
  for (const auto& correction : received) {
    try {
      // Adds what the engine reports as applied, so a correction it accepts without applying does
      // not raise the count.
      applied += corrections_.mergeReplicatedConfirmedCorrections({correction});
    } catch (const CorrectionReplicationError&) {
    }
  }
  return applied;
}

}  // namespace roridud::sync
