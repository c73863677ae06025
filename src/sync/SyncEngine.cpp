#include "sync/SyncEngine.hpp"

#include <algorithm>
#include <limits>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Uuid.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "sync/SyncContentPolicy.hpp"
#include "sync/SyncMerge.hpp"
#include "sync/SyncRootKey.hpp"

namespace roridud::sync {

namespace {

// The checks that come before the root key is asked for, in their order, then the key itself.
SyncKeys checkedKeys(const OwnerID& ownerID, std::string_view deviceID, SyncRootKeyProviding& provider) {
  SyncContentPolicy::validateDeviceID(deviceID);
  if (ownerID.rawValue().empty()) throw SyncError(SyncError::Case::invalidOwner);
  const crypto::SymmetricKey rootKey = provider.loadOrCreateRootKey();
  return SyncKeys(rootKey.bytes());
}

const SyncMergedEntry* findEntry(const SyncMergedState& state, const SyncRecordKey& key) {
  const auto it = std::find_if(state.entries.begin(), state.entries.end(),
                               [&](const SyncMergedEntry& entry) { return entry.key == key; });
  return it == state.entries.end() ? nullptr : &*it;
}

}  // namespace

SyncStateSnapshotRecord toRecord(const SyncMergedState& state) {
  SyncStateSnapshotRecord record{state.storageID,       state.ownerID,      state.deviceID,
                                 {},                    state.seenEnvelopeIDs, state.logicalClock,
                                 state.createdAt,       state.updatedAt,    state.refusedEnvelopes};
  record.entries.reserve(state.entries.size());
  for (const auto& entry : state.entries) record.entries.push_back(toJson(entry));
  return record;
}

SyncMergedState fromRecord(const SyncStateSnapshotRecord& record) {
  SyncMergedState state{record.storageID,       record.ownerID,      record.deviceID,
                        mergedEntries(record),  record.seenEnvelopeIDs, record.logicalClock,
                        record.createdAt,       record.updatedAt,    record.refusedEnvelopeIDs};
  // Entries are kept in key order; a stored state is sorted again rather than trusted to be. A key held twice
  // is damaged state: the merge finds one of the two and the bridge would publish and import both.
  sortEntries(state.entries);
  const auto twice = std::adjacent_find(state.entries.begin(), state.entries.end(),
                                        [](const SyncMergedEntry& a, const SyncMergedEntry& b) { return a.key == b.key; });
  if (twice != state.entries.end()) {
    throw json::JsonException(json::JsonError::duplicateKey, "sync state holds one key twice");
  }
  return state;
}

SyncEngine::SyncEngine(OwnerID ownerID, std::string deviceID, SecureLocalStore& store,
                       SyncRootKeyProviding& rootKeyProvider, Now now)
    : ownerID_(std::move(ownerID)),
      deviceID_(std::move(deviceID)),
      store_(store),
      keys_(checkedKeys(ownerID_, deviceID_, rootKeyProvider)),
      now_(now ? std::move(now) : Now([] { return SystemClock::shared().wallNow(); })),
      snapshot_(loadState()) {}

SyncMergedState SyncEngine::loadState() {
  std::vector<SyncStateSnapshotRecord> mine;
  for (auto& record : store_.list<SyncStateSnapshotRecord>(ownerID_, 100, 0)) {
    if (record.deviceID == deviceID_) mine.push_back(std::move(record));
  }
  if (mine.size() > 1) throw LocalStoreFailure(LocalStoreError::identityCollision);
  if (mine.size() == 1) return fromRecord(mine.front());
  SyncMergedState fresh = fromRecord(freshSyncState(ownerID_, deviceID_, now_()));
  commit(fresh, {}, {});
  return fresh;
}

SyncMergedState SyncEngine::snapshot() {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

bool SyncEngine::merge(const SyncOperation& operation, SyncMergedState& state) {
  return sync::merge(operation, state.entries);
}

std::string SyncEngine::tombstoneID(const SyncRecordKey& key) const {
  std::string text = ownerScope();
  text.append("|").append(rawValue(key.kind)).append("|").append(key.recordID);
  const crypto::Digest digest = crypto::sha256(asBytes(text));
  return "sync-" + hex::encode(ByteView(digest.data(), 16));
}

TombstoneRecord SyncEngine::makeDurableTombstone(const SyncDeletion& deletion, Date at) const {
  return TombstoneRecord{StableRuntimeID<TombstoneIDScope>(tombstoneID(deletion.key)),
                         ownerID_,
                         std::string(rawValue(deletion.key.kind)),
                         deletion.key.recordID,
                         deletion.logicalClock,
                         at,
                         at};
}

std::size_t SyncEngine::countPending() {
  if (!pending_) {
    const auto rows = store_.list<OutboxRecord>(ownerID_, 10'000, 0);
    pending_ = static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const OutboxRecord& row) { return row.recordKind == outboxRecordKind; }));
  }
  return *pending_;
}

std::size_t SyncEngine::pendingEnvelopes() {
  const std::lock_guard lock(mutex_);
  return countPending();
}

std::size_t SyncEngine::roomForNewRecords() {
  const std::lock_guard lock(mutex_);
  return maximumMergedEntries - std::min(snapshot_.entries.size(), maximumMergedEntries);
}

void SyncEngine::ensureOutboxCapacity(std::size_t adding) {
  if (countPending() + adding > maximumPendingEnvelopes) throw SyncError(SyncError::Case::capacityExceeded);
}

std::uint64_t SyncEngine::nextClock(const SyncMergedState& state) {
  if (state.logicalClock == std::numeric_limits<std::uint64_t>::max()) {
    throw SyncError(SyncError::Case::capacityExceeded);
  }
  return state.logicalClock + 1;
}

void SyncEngine::commit(const SyncMergedState& state, const std::vector<OutboxRecord>& outbox,
                        const std::vector<TombstoneRecord>& tombstones) {
  store_.commitSyncState(toRecord(state), outbox, tombstones);
}

OutboxRecord SyncEngine::seal(const SyncOperation& operation, Date at, SyncMergedState& working) const {
  (void)merge(operation, working);
  working.logicalClock = operation.logicalClock();
  const SyncEncryptedEnvelope envelope = keys_.seal(operation, deviceID_, at);
  // With no room to remember it, an own envelope that comes back from the folder merges again as the duplicate it
  // is: publishing goes on.
  if (working.seenEnvelopeIDs.size() < maximumSeenEnvelopes) working.seenEnvelopeIDs.insert(envelope.header.envelopeID);
  working.updatedAt = at;
  const std::string text = encodeEnvelope(envelope);
  return OutboxRecord{StableRuntimeID<OutboxRecordIDScope>(Uuid::random().lowercaseString()),
                      ownerID_,
                      std::string(outboxRecordKind),
                      Bytes(text.begin(), text.end()),
                      0,
                      std::nullopt,
                      at,
                      at};
}

void SyncEngine::publish(const SyncOperation& operation, Date at, const std::optional<TombstoneRecord>& tombstone) {
  SyncMergedState working = snapshot_;
  const OutboxRecord row = seal(operation, at, working);
  std::vector<TombstoneRecord> tombstones;
  if (tombstone) tombstones.push_back(*tombstone);
  commit(working, {row}, tombstones);
  snapshot_ = std::move(working);
  if (pending_) ++*pending_;
}

SyncVersionedRecord SyncEngine::upsertAfter(const SyncMergedState& working, const SyncPayload& payload,
                                            std::string_view recordID, Date at) const {
  SyncContentPolicy::validate(recordID, payload);
  SyncRecordKey key{payload.kind(), std::string(recordID)};
  if (const SyncMergedEntry* entry = findEntry(working, key); entry != nullptr && entry->tombstone) {
    throw SyncError(SyncError::Case::tombstonedRecord);
  }
  return SyncVersionedRecord{std::move(key), deviceID_, nextClock(working), payload, millisecondsSince1970(at)};
}

SyncRecordKey SyncEngine::enqueue(const SyncPayload& payload, std::string_view recordID) {
  return enqueueAll({{payload, std::string(recordID)}}).front();
}

std::vector<SyncRecordKey> SyncEngine::enqueueAll(const std::vector<std::pair<SyncPayload, std::string>>& upserts) {
  const std::lock_guard lock(mutex_);
  if (upserts.empty()) return {};
  ensureOutboxCapacity(upserts.size());
  SyncMergedState working = snapshot_;
  std::vector<OutboxRecord> rows;
  std::vector<SyncRecordKey> keys;
  rows.reserve(upserts.size());
  keys.reserve(upserts.size());
  const Date at = now_();
  for (const auto& [payload, recordID] : upserts) {
    SyncVersionedRecord upsert = upsertAfter(working, payload, recordID, at);
    keys.push_back(upsert.key);
    rows.push_back(seal({std::move(upsert)}, at, working));
  }
  commit(working, rows, {});
  snapshot_ = std::move(working);
  if (pending_) *pending_ += rows.size();
  return keys;
}

void SyncEngine::deleteRecord(SyncRecordKind kind, std::string_view recordID,
                              const std::optional<SyncCorrectionTombstoneMetadata>& correctionTombstone) {
  const std::lock_guard lock(mutex_);
  SyncContentPolicy::validateRecordID(recordID);
  if (kind == SyncRecordKind::event) throw SyncError(SyncError::Case::appendOnlyConflict);
  if (kind == SyncRecordKind::correction) {
    if (!correctionTombstone) throw SyncError::invalidPayload("correction deletion requires metadata");
    SyncContentPolicy::validate(*correctionTombstone);
    if (recordID != std::string(correctionTombstonePrefix) + correctionTombstone->tombstoneID) {
      throw SyncError::invalidPayload("correction tombstone identity mismatch");
    }
  } else if (correctionTombstone) {
    throw SyncError::invalidPayload("unexpected correction tombstone metadata");
  }
  ensureOutboxCapacity();
  const Date at = now_();
  const std::uint64_t clock = nextClock(snapshot_);
  const SyncDeletion deletion{{kind, std::string(recordID)}, deviceID_, clock, millisecondsSince1970(at),
                              correctionTombstone};
  publish({deletion}, at, makeDurableTombstone(deletion, at));
}

std::vector<SyncMergedEntry> SyncEngine::currentEntries() {
  const std::lock_guard lock(mutex_);
  std::vector<SyncMergedEntry> entries = snapshot_.entries;
  sortEntries(entries);
  return entries;
}

bool SyncEngine::isTombstoned(SyncRecordKind kind, std::string_view recordID) {
  const std::lock_guard lock(mutex_);
  const SyncMergedEntry* entry = findEntry(snapshot_, {kind, std::string(recordID)});
  return entry != nullptr && entry->tombstone.has_value();
}

std::vector<SyncCorrectionTombstoneMetadata> SyncEngine::correctionTombstones() {
  const std::lock_guard lock(mutex_);
  std::vector<SyncCorrectionTombstoneMetadata> tombstones;
  for (const auto& entry : snapshot_.entries) {
    if (entry.key.kind == SyncRecordKind::correction && entry.tombstone && entry.tombstone->correctionTombstone) {
      tombstones.push_back(*entry.tombstone->correctionTombstone);
    }
  }
  std::stable_sort(tombstones.begin(), tombstones.end(), [](const auto& a, const auto& b) {
    if (a.correctionLogicalClock != b.correctionLogicalClock) return a.correctionLogicalClock < b.correctionLogicalClock;
    return a.tombstoneID < b.tombstoneID;
  });
  return tombstones;
}

}  // namespace roridud::sync
