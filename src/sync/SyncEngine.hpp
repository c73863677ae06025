#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "foundation/OwnerID.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud {
class SecureLocalStore;
struct OutboxRecord;
struct TombstoneRecord;
}  // namespace roridud

// The folder-sync engine of one owner and one device. It owns the device's merged state, turns every local change
// into one operation merged into that state and sealed into an envelope that waits in the store's outbox, and
// merges operations by one rule so that devices that have seen the same operations hold the same entries.
//
// Every change works on a copy of the committed state and ends in one store transaction that writes the state, the
// outbox row and any store tombstone together; only after that commit does the copy become the engine's state, so
// memory and disk never disagree and a failure leaves both as they were.
//
// Threading: every public operation after construction runs whole under the engine's one mutex (operations of one
// engine never overlap); store calls run from inside it on the store's own queue. An operation must not be called
// from inside another of the same engine. The engine starts no thread.
namespace roridud::sync {

class SyncRootKeyProviding;
class SyncTransport;

inline constexpr std::size_t maximumPendingEnvelopes = 1'000;
inline constexpr std::string_view correctionTombstonePrefix = "correction-tombstone:";

// The merged state with its entries read; the store keeps it as SyncStateSnapshotRecord.
struct SyncMergedState {
  std::string storageID;
  OwnerID ownerID;
  std::string deviceID;
  std::vector<SyncMergedEntry> entries;  // in key order
  std::set<std::string> seenEnvelopeIDs;
  std::uint64_t logicalClock = 0;
  Date createdAt;
  Date updatedAt;
  // Envelopes refused at opening, oldest first, at most maximumRefusedEnvelopes, each as its identifier, "@" and
  // the revision of the file that was refused: a later pull skips the file while it is unchanged, so that objects
  // that can never be opened cannot fill every batch of every pass, and reads it again once it changed (an
  // envelope refused while it was still being copied into the folder). An identifier without a revision (kept
  // before revisions were) is read once more.
  std::vector<std::string> refusedEnvelopes;
  friend bool operator==(const SyncMergedState&, const SyncMergedState&) = default;
};

inline constexpr std::size_t maximumRefusedEnvelopes = 10'000;

class SyncEngine {
 public:
  using Now = std::function<Date()>;

  // Checks the device identifier (invalidDeviceID) and the owner (invalidOwner), obtains the root key (the
  // provider's error passes unchanged), then adopts this device's one stored state or stores a new one. Two
  // stored states of this device fail with LocalStoreError::identityCollision. `store` must outlive the engine.
  SyncEngine(OwnerID ownerID, std::string deviceID, SecureLocalStore& store, SyncRootKeyProviding& rootKeyProvider,
             Now now = {});

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Publishes one upsert of `payload` under its kind and `recordID`; returns the key. Throws the content policy's
  // SyncError, capacityExceeded, tombstonedRecord, the merge's SyncError, or the store's error.
  SyncRecordKey enqueue(const SyncPayload& payload, std::string_view recordID);
  // Publishes one upsert of each, in order, as `enqueue` would one at a time, but merged into one copy of the state
  // and committed in one store transaction with all their outbox rows: all or none. A backlog of a thousand
  // corrections otherwise wrote the whole merged state a thousand times.
  std::vector<SyncRecordKey> enqueueAll(const std::vector<std::pair<SyncPayload, std::string>>& upserts);
  // Publishes one deletion (the key need not exist). A correction deletion carries its tombstone metadata under
  // "correction-tombstone:" and the tombstone's identifier; other kinds carry none; events are never deleted.
  void deleteRecord(SyncRecordKind kind, std::string_view recordID,
                    const std::optional<SyncCorrectionTombstoneMetadata>& correctionTombstone);

  [[nodiscard]] std::vector<SyncMergedEntry> currentEntries();
  [[nodiscard]] bool isTombstoned(SyncRecordKind kind, std::string_view recordID);
  // Every correction tombstone in the merged state, by correction clock, then tombstone identifier.
  [[nodiscard]] std::vector<SyncCorrectionTombstoneMetadata> correctionTombstones();

  // One exchange with the folder: pushes up to 100 due outbox rows, then pulls, opens, validates and merges at most
  // `maximumBatches` (1 ... 20) batches of `batchSize` (1 ... 500) unseen objects, each batch committed in one
  // store transaction. A bad object is a rejection in the report, a failed push is rescheduled, a failed pull
  // ends the pulling; only the store's errors abort the pass (what was committed before stays).
  SyncReport synchronize(SyncTransport& transport, std::int64_t batchSize, std::int64_t maximumBatches);

  // Pushes up to 100 due outbox rows, as the pass does first; the report holds only the push's counts and what
  // is still pending. Lets a caller make room in a full outbox before it publishes more.
  SyncReport push(SyncTransport& transport);
  // The sync envelopes waiting in the outbox, counted once and then kept by this engine's own enqueues and pushes.
  [[nodiscard]] std::size_t pendingEnvelopes();
  // How many more records (keys) the merged state can take; publishing under a key it holds needs none.
  [[nodiscard]] std::size_t roomForNewRecords();

  // The operation inside a pulled object, authenticated; throws SyncError.
  [[nodiscard]] SyncOperation open(const SyncTransportObject& object) const;
  // The content policy's checks of a received operation; throws SyncError.
  static void validate(const SyncOperation& operation);

  // --- For the sync pass, under the same mutex ------------------------------------------------------------------

  [[nodiscard]] const std::string& ownerID() const noexcept { return ownerID_.rawValue(); }
  [[nodiscard]] const std::string& deviceID() const noexcept { return deviceID_; }
  [[nodiscard]] const std::string& ownerScope() const noexcept { return keys_.ownerScope(); }
  [[nodiscard]] const SyncKeys& keys() const noexcept { return keys_; }
  // The state as last committed.
  [[nodiscard]] SyncMergedState snapshot();
  // The merge rule applied to `state`; true when it changed. Throws before changing anything.
  static bool merge(const SyncOperation& operation, SyncMergedState& state);
  // The store's durable record of a deletion, under the key's one identifier in this sync space.
  [[nodiscard]] TombstoneRecord makeDurableTombstone(const SyncDeletion& deletion, Date at) const;
  // "sync-" and the first 16 bytes of SHA-256 of ownerScope + "|" + kind + "|" + recordID, as hex.
  [[nodiscard]] std::string tombstoneID(const SyncRecordKey& key) const;

 private:
  // This device's one stored state, or a new one, stored.
  [[nodiscard]] SyncMergedState loadState();
  // Throws capacityExceeded unless the outbox has room for `adding` more envelopes.
  void ensureOutboxCapacity(std::size_t adding = 1);
  [[nodiscard]] std::size_t countPending();
  [[nodiscard]] static std::uint64_t nextClock(const SyncMergedState& state);
  // Merges the local operation into a copy of the state, seals it, and commits the copy with its outbox row and
  // the tombstone, if any; only then adopts the copy.
  void publish(const SyncOperation& operation, Date at, const std::optional<TombstoneRecord>& tombstone);
  // Merges the local operation into `working` and seals it into the outbox row it returns.
  [[nodiscard]] OutboxRecord seal(const SyncOperation& operation, Date at, SyncMergedState& working) const;
  // The upsert of `payload` under `recordID` at the next clock of `working`, checked as `enqueue` checks it.
  [[nodiscard]] SyncVersionedRecord upsertAfter(const SyncMergedState& working, const SyncPayload& payload,
                                                std::string_view recordID, Date at) const;
  void commit(const SyncMergedState& state, const std::vector<OutboxRecord>& outbox,
              const std::vector<TombstoneRecord>& tombstones);
  void pushDueRows(SyncTransport& transport, Date passTime, SyncReport& report);
  // One received object into the batch's working state; true when the state must be committed.
  bool receive(const SyncTransportObject& object, SyncMergedState& working, Date passTime, SyncReport& report,
               std::vector<TombstoneRecord>& tombstones) const;

  OwnerID ownerID_;
  std::string deviceID_;
  SecureLocalStore& store_;
  SyncKeys keys_;
  Now now_;
  std::mutex mutex_;
  SyncMergedState snapshot_;
  // The outbox's sync rows as last counted, kept up to date by publish and push: an export of a thousand records
  // would otherwise list the outbox a thousand times.
  std::optional<std::size_t> pending_;
};

// The state as the store keeps it (entries as their JSON objects) and back; reading throws json::JsonException.
[[nodiscard]] SyncStateSnapshotRecord toRecord(const SyncMergedState& state);
[[nodiscard]] SyncMergedState fromRecord(const SyncStateSnapshotRecord& record);

}  // namespace roridud::sync
