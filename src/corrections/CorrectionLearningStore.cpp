/*
 * Keeps an owner's learned corrections as one record holding the whole snapshot, followed by
 * numbered change records that each hold what one registration altered. Loading checks each
 * record's envelope, decodes the snapshot and applies the changes in number order; a whole save
 * writes a new snapshot record and deletes the changes it absorbs. The secure store remembers in
 * stored_ what is on disk (digest, creation time, change ids and their bytes), and an appended
 * change takes its number and base digest from there. That memory moves on only after the backend
 * call has returned, so a failed write leaves it describing the records before the attempt. The
 * in-memory store at the end keeps whole snapshots only.
 */
#include "corrections/CorrectionLearningStore.hpp"

#include <algorithm>

#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTable.hpp"

namespace roridud {

std::string_view describe(CorrectionPersistenceErrorCode code) {
  switch (code) {
    case CorrectionPersistenceErrorCode::unsupportedEnvelopeSchema: return "Unsupported correction envelope schema.";
    case CorrectionPersistenceErrorCode::unsupportedSnapshotSchema: return "Unsupported correction snapshot schema.";
    case CorrectionPersistenceErrorCode::payloadTooLarge:
      return "Correction snapshot exceeds its encrypted payload bound.";
    case CorrectionPersistenceErrorCode::ownerMismatch:
      return "Correction learning storage is bound to a different owner.";
    case CorrectionPersistenceErrorCode::payloadDigestMismatch:
      return "Correction snapshot digest did not match its authenticated envelope.";
  }
  // Reached only by a value outside the listed codes. The switch has no default, so a compiler can
  // warn when a new code is not handled.
  return "Correction persistence failed.";
}

namespace {

// The number means what the code makes of it: a schema version for the two schema codes, a byte
// count for payloadTooLarge. Version 3 in an envelope gives "Unsupported correction envelope
// schema 3."; the remaining codes ignore the number and use the fixed text.
std::string persistenceMessage(CorrectionPersistenceErrorCode code, std::int64_t number) {
  const std::string n = std::to_string(number);
  switch (code) {
    case CorrectionPersistenceErrorCode::unsupportedEnvelopeSchema:
      return "Unsupported correction envelope schema " + n + ".";
    case CorrectionPersistenceErrorCode::unsupportedSnapshotSchema:
      return "Unsupported correction snapshot schema " + n + ".";
    case CorrectionPersistenceErrorCode::payloadTooLarge:
      return "Correction snapshot exceeds its encrypted payload bound (" + n + " bytes).";
    default: return std::string(describe(code));
  }
}

// Replaces an empty function by the system wall clock, because calling an empty std::function
// would throw at the first save.
SecureCorrectionLearningStore::Now orSystemClock(SecureCorrectionLearningStore::Now now) {
  if (now) return now;
  return [] { return SystemClock::shared().wallNow(); };
}

// The prefix is part of the stored digest and of every comparison, so changing it would make
// existing records fail their check on load.
std::string payloadDigest(ByteView payload) { return "sha256:" + crypto::sha256Hex(payload); }


}  // namespace

CorrectionPersistenceError::CorrectionPersistenceError(CorrectionPersistenceErrorCode code, std::int64_t number)
    : Error(code, persistenceMessage(code, number)), number_(number) {}

CorrectionRecord SecureLocalCorrectionRecordBackend::loadCorrectionRecord(
    const StableRuntimeID<CorrectionRecordIDScope>& id, const OwnerID& ownerID) {
  return store_.load<CorrectionRecord>(id.rawValue(), ownerID);
}

void SecureLocalCorrectionRecordBackend::saveCorrectionRecord(const CorrectionRecord& record) { store_.save(record); }

// One transaction spans the whole walk, so the snapshot record and its changes come from the same
// state. Read separately, an old snapshot could be paired with changes that follow a newer one.
void SecureLocalCorrectionRecordBackend::visitCorrectionRecords(const OwnerID& ownerID,
                                                                const std::function<void(CorrectionRecord&&)>& visit) {
  store_.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    transaction.visitAll<CorrectionRecord>(
        ownerID, [&](SecureStoreRowRecord<CorrectionRecord>&& row) { visit(std::move(row.record)); });
  });
}

// The new record and the deletions share one transaction. If the deletions were lost, changes made
// for the previous snapshot would stay beside the new one, and loading would refuse them because
// their base digest differs.
void SecureLocalCorrectionRecordBackend::replaceCorrectionRecords(
    const CorrectionRecord& record, const std::vector<StableRuntimeID<CorrectionRecordIDScope>>& removed) {
  store_.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    transaction.upsert(record);
    for (const auto& id : removed) {
      transaction.deleteRow(SecureLocalStoreTable::correction, id.rawValue(), record.ownerID.rawValue());
    }
  });
}

SecureCorrectionLearningStore::SecureCorrectionLearningStore(OwnerID ownerID, SecureLocalStore& store, Now now)
    : SecureCorrectionLearningStore(std::move(ownerID), std::make_shared<SecureLocalCorrectionRecordBackend>(store),
                                    std::move(now)) {}

// The record id is computed from the member, since the parameter has been moved from by then. This
// needs ownerID_ to be declared ahead of recordID_, as members are initialized in declaration
// order.
SecureCorrectionLearningStore::SecureCorrectionLearningStore(OwnerID ownerID,
                                                             std::shared_ptr<CorrectionRecordPersisting> backend,
                                                             Now now)
    : ownerID_(std::move(ownerID)),
      backend_(std::move(backend)),
      now_(orSystemClock(std::move(now))),
      recordID_(recordID(ownerID_)) {}

// The id depends on the owner alone, so each whole save overwrites the same record.
StableRuntimeID<CorrectionRecordIDScope> SecureCorrectionLearningStore::recordID(const OwnerID& ownerID) {
  return StableRuntimeID<CorrectionRecordIDScope>("correction_snapshot_" +
                                                  crypto::sha256Hex("correction-snapshot-v1|" + ownerID.rawValue()));
}

// The id depends on owner and number, not on the snapshot the change follows. Numbering restarts
// at 1 after a whole save, so the same ids come round again; the base digest inside the change
// tells which snapshot it belongs to.
StableRuntimeID<CorrectionRecordIDScope> SecureCorrectionLearningStore::changeRecordID(const OwnerID& ownerID,
                                                                                      std::uint64_t number) {
  return StableRuntimeID<CorrectionRecordIDScope>(
      "correction_change_" +
      crypto::sha256Hex("correction-change-v1|" + ownerID.rawValue() + "|" + std::to_string(number)));
}

namespace {

// One change as stored, decoded.
struct DecodedChange {
  // Digest of the whole snapshot record this change follows, not of the preceding change.
  std::string baseDigest;
  // Position after that snapshot, counted from 1.
  std::uint64_t number = 0;
  // Memories added or altered, each complete rather than as a difference.
  std::vector<CorrectionMemory> memories;
  std::vector<std::string> removedMemoryIDs;
  // Entries to append; a change never alters or removes earlier evidence, and the same holds for
  // audit events. Anything that does must be saved as a whole snapshot.
  std::vector<CorrectionEvidenceLedgerEntry> evidence;
  std::vector<CorrectionAuditEvent> audit;
};

// Throws on malformed text or a missing field; the loader turns that into payloadDigestMismatch.
DecodedChange decodeChange(std::string_view text) {
  const json::Value object = json::parse(text);
  json::asObject(object);
  DecodedChange change{.baseDigest = json::get<std::string>(object, "baseDigest"),
                       .number = json::get<std::uint64_t>(object, "number"),
                       .memories = {},
                       .removedMemoryIDs = {},
                       .evidence = {},
                       .audit = {}};
  for (const auto& memory : json::getArray(object, "memories")) {
    change.memories.push_back(correctionFromJson<CorrectionMemory>(memory));
  }
  for (const auto& id : json::getArray(object, "removedMemoryIDs")) change.removedMemoryIDs.push_back(id.get<std::string>());
  for (const auto& entry : json::getArray(object, "evidence")) {
    change.evidence.push_back(correctionFromJson<CorrectionEvidenceLedgerEntry>(entry));
  }
  for (const auto& event : json::getArray(object, "audit")) {
    change.audit.push_back(correctionFromJson<CorrectionAuditEvent>(event));
  }
  return change;
}

// Applies one change as registration made it; answers how much the snapshot's stored text grew.
std::int64_t applyChange(CorrectionLearningSnapshot& snapshot, DecodedChange change) {
  // Taken before the removals, because the size of a JSON array depends on its number of elements
  // (the commas between them) as well as on their own text.
  const std::size_t memoriesBefore = snapshot.memories.size();
  std::int64_t memoryBytes = 0;
  std::erase_if(snapshot.memories, [&](const CorrectionMemory& memory) {
    const bool removed = std::ranges::find(change.removedMemoryIDs, memory.memoryID) != change.removedMemoryIDs.end();
    if (removed) memoryBytes -= static_cast<std::int64_t>(encodedCorrectionBytes(memory));
    return removed;
  });
  // A known memory is replaced where it stands and a new one goes to the end, which keeps the
  // order the snapshot had in memory when the change was saved.
  for (CorrectionMemory& memory : change.memories) {
    memoryBytes += static_cast<std::int64_t>(encodedCorrectionBytes(memory));
    const auto kept = std::ranges::find(snapshot.memories, memory.memoryID, &CorrectionMemory::memoryID);
    if (kept == snapshot.memories.end()) {
      snapshot.memories.push_back(std::move(memory));
    } else {
      // The old text must be measured before the assignment overwrites it. A memory growing from
      // 300 to 340 bytes adds 340 above and takes off 300 here, a net 40.
      memoryBytes -= static_cast<std::int64_t>(encodedCorrectionBytes(*kept));
      *kept = std::move(memory);
    }
  }
  std::int64_t grew = correctionArrayBytesDelta(memoriesBefore, snapshot.memories.size(), memoryBytes);
  // Sizes and counts are taken before the insert, which moves the added elements out and lengthens
  // the list.
  const auto append = [&](auto& list, auto& added) {
    std::int64_t bytes = 0;
    for (const auto& element : added) bytes += static_cast<std::int64_t>(encodedCorrectionBytes(element));
    grew += correctionArrayBytesDelta(list.size(), list.size() + added.size(), bytes);
    list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  };
  append(snapshot.evidence, change.evidence);
  append(snapshot.audit, change.audit);
  return grew;
}

}  // namespace

// Expects the snapshot as it is after the change. The change itself only names memory ids and the
// first new index of each list; the contents are read from the snapshot.
std::string SecureCorrectionLearningStore::encodeChange(const CorrectionLearningSnapshot& snapshot,
                                                        const CorrectionSnapshotChange& change,
                                                        std::string_view baseDigest, std::uint64_t number) {
  json::Value memories = json::Value::array();
  json::Value removed = json::Value::array();
  // In the snapshot's order, so that added memories land where registration put them.
  for (const CorrectionMemory& memory : snapshot.memories) {
    if (std::ranges::find(change.memoryIDs, memory.memoryID) != change.memoryIDs.end()) memories.push_back(toJson(memory));
  }
  // A touched id that the snapshot no longer holds means the change removed that memory.
  for (const std::string& id : change.memoryIDs) {
    if (std::ranges::find(snapshot.memories, id, &CorrectionMemory::memoryID) == snapshot.memories.end()) {
      removed.push_back(id);
    }
  }
  json::Value evidence = json::Value::array();
  // With 10 entries and firstNewEvidence at 8, entries 8 and 9 are written; at 10 the array stays
  // empty.
  for (std::size_t i = change.firstNewEvidence; i < snapshot.evidence.size(); ++i) {
    evidence.push_back(toJson(snapshot.evidence[i]));
  }
  json::Value audit = json::Value::array();
  for (std::size_t i = change.firstNewAudit; i < snapshot.audit.size(); ++i) audit.push_back(toJson(snapshot.audit[i]));
  return json::write(json::Value{{"baseDigest", std::string(baseDigest)},
                                 {"number", number},
                                 {"memories", std::move(memories)},
                                 {"removedMemoryIDs", std::move(removed)},
                                 {"evidence", std::move(evidence)},
                                 {"audit", std::move(audit)}});
}

CorrectionRecord SecureCorrectionLearningStore::envelope(StableRuntimeID<CorrectionRecordIDScope> id,
                                                         const std::string& text, Date createdAt,
                                                         Date savedAt) const {
  Bytes payload(text.begin(), text.end());
  CorrectionRecord record{.id = std::move(id),
                          .ownerID = ownerID_,
                          .envelopeSchemaVersion = envelopeSchemaVersion,
                          .snapshotPayload = {},
                          .snapshotDigest = payloadDigest(payload),
                          .createdAt = createdAt,
                          .updatedAt = savedAt};
  // Moved in only now because the digest above is computed from the local payload. Initializers
  // run in member order, so moving it inside the braces would have left the digest to a moved-from
  // buffer.
  record.snapshotPayload = std::move(payload);
  return record;
}

// Besides returning the snapshot, this sets stored_ and payloadBytes_, on which later change saves
// build. Both are set only at the end, so a load that throws leaves them as they were.
std::optional<CorrectionLearningSnapshot> SecureCorrectionLearningStore::loadCorrectionSnapshot(
    const OwnerID& ownerID) {
  using enum CorrectionPersistenceErrorCode;
  if (!(ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  std::optional<CorrectionRecord> base;
  std::vector<CorrectionRecord> changes;
  backend_->visitCorrectionRecords(ownerID_, [&](CorrectionRecord&& record) {
    // Records are told apart by id alone: whatever is not the snapshot record counts as a change
    // and must prove itself below. The order in which they arrive does not matter.
    if (record.id == recordID_) {
      base = std::move(record);
    } else {
      changes.push_back(std::move(record));
    }
  });
  // Returns a view into the record's own payload, so the record must outlive the use of the text.
  // The size is checked before the digest, so an oversized payload is never hashed.
  const auto checkEnvelope = [&](const CorrectionRecord& envelope) {
    if (!(envelope.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
    if (envelope.envelopeSchemaVersion != envelopeSchemaVersion) {
      throw CorrectionPersistenceError(unsupportedEnvelopeSchema, envelope.envelopeSchemaVersion);
    }
    const Bytes& payload = envelope.snapshotPayload;
    if (payload.size() > maximumPayloadBytes) {
      throw CorrectionPersistenceError(payloadTooLarge, static_cast<std::int64_t>(payload.size()));
    }
    if (payloadDigest(payload) != envelope.snapshotDigest) throw CorrectionPersistenceError(payloadDigestMismatch);
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
  };
  if (!base) {
    // A change without the snapshot it follows cannot be applied to anything.
    if (!changes.empty()) throw CorrectionPersistenceError(payloadDigestMismatch);
    // Fills the outer optional with an empty inner one: the store has been asked and holds
    // nothing. An empty outer optional would mean that it has not been asked yet.
    stored_.emplace(std::nullopt);
    payloadBytes_.reset();
    return std::nullopt;
  }
  auto snapshot = decodeCorrectionSnapshot(checkEnvelope(*base));
  if (!(snapshot.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  // Schema 1 is still accepted here so that the engine can migrate it; saving accepts the current
  // schema only.
  if (snapshot.schemaVersion != 1 && snapshot.schemaVersion != 2) {
    throw CorrectionPersistenceError(unsupportedSnapshotSchema, snapshot.schemaVersion);
  }
  std::vector<DecodedChange> decoded;
  std::size_t changeBytes = 0;
  for (const CorrectionRecord& record : changes) {
    const std::string_view text = checkEnvelope(record);
    changeBytes += text.size();
    DecodedChange change;
    try {
      change = decodeChange(text);
    } catch (const std::exception&) {
      throw CorrectionPersistenceError(payloadDigestMismatch);
    }
    // The change must name this very snapshot and lie under the id its number yields, so one left
    // from an earlier snapshot or stored under another id is refused.
    if (change.baseDigest != base->snapshotDigest || !(record.id == changeRecordID(ownerID_, change.number))) {
      throw CorrectionPersistenceError(payloadDigestMismatch);
    }
    decoded.push_back(std::move(change));
  }
  std::ranges::sort(decoded, {}, &DecodedChange::number);
  // Starts from the length of the stored snapshot text; each applied change then adds its growth,
  // which gives the size without encoding the result again.
  std::int64_t bytes = static_cast<std::int64_t>(base->snapshotPayload.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Numbered 1, 2, ... without a gap; a schema-1 snapshot is brought forward whole before anything changes it.
    if (decoded[i].number != i + 1 || snapshot.schemaVersion != CorrectionLearningSnapshot::currentSchemaVersion) {
      throw CorrectionPersistenceError(payloadDigestMismatch);
    }
    bytes += applyChange(snapshot, std::move(decoded[i]));
  }
  std::vector<StableRuntimeID<CorrectionRecordIDScope>> changeIDs;
  // Rebuilt in number order; their count gives the next number, so after loading 3 changes the
  // next one saved is 4.
  for (std::uint64_t number = 1; number <= decoded.size(); ++number) changeIDs.push_back(changeRecordID(ownerID_, number));
  stored_.emplace(Stored{.createdAt = base->createdAt,
                         .digest = base->snapshotDigest,
                         .changes = std::move(changeIDs),
                         .changeBytes = changeBytes});
  payloadBytes_ = static_cast<std::size_t>(bytes);
  return snapshot;
}

// Writes everything as one record and resets the run of changes to empty. Owner, schema and size
// are checked before the backend is touched.
void SecureCorrectionLearningStore::saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) {
  using enum CorrectionPersistenceErrorCode;
  if (!(snapshot.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  if (snapshot.schemaVersion != CorrectionLearningSnapshot::currentSchemaVersion) {
    throw CorrectionPersistenceError(unsupportedSnapshotSchema, snapshot.schemaVersion);
  }
  const std::string text = encodeCorrectionSnapshot(snapshot);
  if (text.size() > maximumPayloadBytes) {
    throw CorrectionPersistenceError(payloadTooLarge, static_cast<std::int64_t>(text.size()));
  }
  const Date savedAt = now_();
  // Only a store that has neither loaded nor saved yet asks what is stored (the creation time to keep, the
  // changes to delete with it): what it wrote itself it knows.
  if (!stored_) {
    std::optional<Stored> found;
    std::vector<StableRuntimeID<CorrectionRecordIDScope>> others;
    backend_->visitCorrectionRecords(ownerID_, [&](CorrectionRecord&& record) {
      if (!(record.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
      if (record.id == recordID_) {
        found = Stored{.createdAt = record.createdAt, .digest = record.snapshotDigest, .changes = {}, .changeBytes = 0};
      } else {
        others.push_back(record.id);
      }
    });
    if (found) found->changes = std::move(others);
    stored_.emplace(std::move(found));
  }
  // A replaced record keeps its first creation time; only a first save uses the current time for
  // both dates.
  const Date createdAt = *stored_ ? (**stored_).createdAt : savedAt;
  CorrectionRecord record = envelope(recordID_, text, createdAt, savedAt);
  backend_->replaceCorrectionRecords(record, *stored_ ? (**stored_).changes
                                                      : std::vector<StableRuntimeID<CorrectionRecordIDScope>>{});
  // Later changes must carry the digest of the record just written, and their numbering starts at
  // 1 again.
  stored_.emplace(Stored{.createdAt = createdAt, .digest = record.snapshotDigest, .changes = {}, .changeBytes = 0});
  payloadBytes_ = text.size();
}

// Appends only the difference, which spares encoding and writing the whole snapshot at each
// registration.
void SecureCorrectionLearningStore::saveCorrectionChange(const CorrectionLearningSnapshot& snapshot,
                                                         const CorrectionSnapshotChange& change) {
  // Saves whole when no stored snapshot is known to follow, or when the changes have reached their
  // limit in count or bytes. The limits look at what is already stored, so the last appended
  // change may carry the bytes past theirs. A wrong owner or schema also goes this way, because
  // the whole save throws the fitting error.
  if (!stored_ || !*stored_ || (**stored_).changes.size() >= maximumChanges ||
      (**stored_).changeBytes >= maximumChangeBytes ||
      !(snapshot.ownerID == ownerID_) || snapshot.schemaVersion != CorrectionLearningSnapshot::currentSchemaVersion) {
    saveCorrectionSnapshot(snapshot);
    return;
  }
  // A refusal that appended nothing (its audit event exists already) leaves the stored snapshot as it is.
  if (change.memoryIDs.empty() && change.firstNewEvidence == snapshot.evidence.size() &&
      change.firstNewAudit == snapshot.audit.size()) {
    return;
  }
  Stored& stored = **stored_;
  const std::uint64_t number = stored.changes.size() + 1;
  const std::string text = encodeChange(snapshot, change, stored.digest, number);
  // The same bound the loader applies to every record, so nothing is written that loading would
  // refuse for its size.
  if (text.size() > maximumPayloadBytes) {
    throw CorrectionPersistenceError(CorrectionPersistenceErrorCode::payloadTooLarge,
                                     static_cast<std::int64_t>(text.size()));
  }
  const Date savedAt = now_();
  auto id = changeRecordID(ownerID_, number);
  backend_->saveCorrectionRecord(envelope(id, text, savedAt, savedAt));
  // Reached only once the record is saved. After a failed save the next attempt uses the same
  // number, and the sequence keeps no gap.
  stored.changes.push_back(std::move(id));
  stored.changeBytes += text.size();
  // The full text was not encoded here, so its length is no longer known until the next whole save
  // or load.
  payloadBytes_.reset();
}

// Hands out a copy made under the lock, so later saves do not alter what the caller holds.
std::optional<CorrectionLearningSnapshot> InMemoryCorrectionLearningStore::loadCorrectionSnapshot(
    const OwnerID& ownerID) {
  const std::scoped_lock guard(lock_);
  const auto found = table_.find(ownerID.rawValue());
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

void InMemoryCorrectionLearningStore::saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) {
  const std::scoped_lock guard(lock_);
  table_.insert_or_assign(snapshot.ownerID.rawValue(), snapshot);
}

// The snapshot already contains the change, so storing it whole gives the same state. The lock is
// taken in the call, not here.
void InMemoryCorrectionLearningStore::saveCorrectionChange(const CorrectionLearningSnapshot& snapshot,
                                                           const CorrectionSnapshotChange&) {
  saveCorrectionSnapshot(snapshot);
}

}  // namespace roridud
