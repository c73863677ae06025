/*
 * Applies one upsert or deletion to a vector of entries sorted by key, where an entry holds either
 * a record or a tombstone. The key is looked up by binary search, then the operation is inserted,
 * replaces what is there, or loses. The vector must be sorted beforehand: in an unsorted one the
 * search can miss a key and insert a second entry for it.
 */
#include "sync/SyncMerge.hpp"

#include <algorithm>

#include "base/Sha256Hex.hpp"

namespace roridud::sync {

std::string canonicalDigest(const SyncVersionedRecord& record) { return crypto::sha256Hex(writeSyncJson(toJson(record))); }
std::string canonicalDigest(const SyncDeletion& deletion) { return crypto::sha256Hex(writeSyncJson(toJson(deletion))); }

namespace {

// Clock 7 from device "a" beats clock 6 from "z"; at 7 against 7, "z" wins. The digests are
// computed only when both clock and device tie. Equal values do not win, so a repeated operation
// reports no change.
template <class A, class B>
bool wins(const A& candidate, const B& current) {
  if (candidate.logicalClock != current.logicalClock) return candidate.logicalClock > current.logicalClock;
  if (candidate.sourceDeviceID != current.sourceDeviceID) return candidate.sourceDeviceID > current.sourceDeviceID;
  return canonicalDigest(candidate) > canonicalDigest(current);
}

// The entries are kept in key order, so the key is found, or its place made, by binary search; a replaced
// entry keeps its key and so its place.
std::vector<SyncMergedEntry>::iterator place(std::vector<SyncMergedEntry>& entries, const SyncRecordKey& key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const SyncMergedEntry& entry, const SyncRecordKey& k) { return entry.key < k; });
}

SyncMergedEntry* find(std::vector<SyncMergedEntry>& entries, const SyncRecordKey& key) {
  const auto it = place(entries, key);
  return it == entries.end() || it->key != key ? nullptr : &*it;
}

void requireRoom(const std::vector<SyncMergedEntry>& entries) {
  if (entries.size() >= maximumMergedEntries) throw SyncError(SyncError::Case::capacityExceeded);
}

bool mergeUpsert(const SyncVersionedRecord& record, std::vector<SyncMergedEntry>& entries) {
  if (record.payload.kind() != record.key.kind) throw SyncError::invalidPayload("kind mismatch");
  SyncMergedEntry* entry = find(entries, record.key);
  if (entry == nullptr) {
    requireRoom(entries);
    entries.insert(place(entries, record.key), {record.key, record, std::nullopt});
    return true;
  }
  // A tombstone ends the key whatever the clocks: an upsert at clock 9 loses to a deletion at
  // clock 3.
  if (entry->tombstone) return false;
  if (!entry->record) throw SyncError(SyncError::Case::malformedEnvelope);
  if (record.key.kind == SyncRecordKind::event) {
    // A repeated identical event is harmless; a difference in any field, even the clock, is a
    // conflict.
    if (*entry->record == record) return false;
    throw SyncError(SyncError::Case::appendOnlyConflict);
  }
  if (!wins(record, *entry->record)) return false;
  entry->record = record;
  return true;
}

bool mergeDeletion(const SyncDeletion& deletion, std::vector<SyncMergedEntry>& entries) {
  if (deletion.key.kind == SyncRecordKind::event) throw SyncError(SyncError::Case::appendOnlyConflict);
  SyncMergedEntry* entry = find(entries, deletion.key);
  if (entry == nullptr) {
    requireRoom(entries);
    entries.insert(place(entries, deletion.key), {deletion.key, std::nullopt, deletion});
    return true;
  }
  // Only two deletions compete. Against a record the deletion needs no higher clock: one at clock
  // 2 removes a record at clock 9.
  if (entry->tombstone && !wins(deletion, *entry->tombstone)) return false;
  *entry = {deletion.key, std::nullopt, deletion};
  return true;
}

}  // namespace

bool merge(const SyncOperation& operation, std::vector<SyncMergedEntry>& entries) {
  if (const auto* record = std::get_if<SyncVersionedRecord>(&operation.value)) return mergeUpsert(*record, entries);
  return mergeDeletion(std::get<SyncDeletion>(operation.value), entries);
}

void sortEntries(std::vector<SyncMergedEntry>& entries) {
  // Entries with equal keys keep their relative order and are not joined.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

}  // namespace roridud::sync
