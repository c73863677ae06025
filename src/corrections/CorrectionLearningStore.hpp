#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"
#include "corrections/CorrectionRecords.hpp"
#include "foundation/CorrectionRecord.hpp"

namespace roridud {

class SecureLocalStore;

// What one registration changed in the snapshot it leaves: the ledger entries and audit events from these
// positions on are new, and these memories (by identifier) were rewritten, added or removed. Nothing else moved:
// a memory keeps its place, a new one is the last.
struct CorrectionSnapshotChange {
  std::size_t firstNewEvidence = 0;
  std::size_t firstNewAudit = 0;
  std::vector<std::string> memoryIDs;
};

// Where the engine keeps an owner's snapshot: load it, save it whole, or save one registration's change of it.
class CorrectionLearningStore {
 public:
  virtual ~CorrectionLearningStore() = default;
  // None when nothing was ever saved for the owner.
  [[nodiscard]] virtual std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) = 0;
  // Replaces the stored snapshot of the snapshot's owner.
  virtual void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) = 0;
  // Makes `snapshot` the stored one, where it differs from the snapshot this store last loaded or saved only as
  // `change` says. A store may write only the change.
  virtual void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot,
                                    const CorrectionSnapshotChange& change) = 0;
  // The encoded size of the snapshot this store last loaded or saved whole, when it knows it without encoding
  // it again.
  [[nodiscard]] virtual std::optional<std::size_t> storedPayloadBytes() const = 0;
};

enum class CorrectionPersistenceErrorCode {
  unsupportedEnvelopeSchema,
  unsupportedSnapshotSchema,
  payloadTooLarge,
  ownerMismatch,
  payloadDigestMismatch,
};
std::string_view describe(CorrectionPersistenceErrorCode code);

// The errors of framing a snapshot into its envelope; the number (when the case has one) is part of the value.
class CorrectionPersistenceError : public Error<CorrectionPersistenceErrorCode> {
 public:
  explicit CorrectionPersistenceError(CorrectionPersistenceErrorCode code, std::int64_t number = 0);
  [[nodiscard]] std::int64_t number() const noexcept { return number_; }
  friend bool operator==(const CorrectionPersistenceError& a, const CorrectionPersistenceError& b) {
    return a.code() == b.code() && a.number_ == b.number_;
  }

 private:
  std::int64_t number_;
};

// The record keeper the envelope store writes through. Loading an absent envelope fails with the store's
// LocalStoreError recordNotFound.
class CorrectionRecordPersisting {
 public:
  virtual ~CorrectionRecordPersisting() = default;
  [[nodiscard]] virtual CorrectionRecord loadCorrectionRecord(const StableRuntimeID<CorrectionRecordIDScope>& id,
                                                              const OwnerID& ownerID) = 0;
  virtual void saveCorrectionRecord(const CorrectionRecord& record) = 0;
  // Every envelope of the owner, in the store's order.
  virtual void visitCorrectionRecords(const OwnerID& ownerID, const std::function<void(CorrectionRecord&&)>& visit) = 0;
  // In one transaction: writes `record` and deletes the owner's envelopes with the identifiers `removed` (an
  // absent one is no error).
  virtual void replaceCorrectionRecords(const CorrectionRecord& record,
                                        const std::vector<StableRuntimeID<CorrectionRecordIDScope>>& removed) = 0;
};

// The encrypted store's Correction table, each call its own immediate transaction on the store's queue.
class SecureLocalCorrectionRecordBackend final : public CorrectionRecordPersisting {
 public:
  explicit SecureLocalCorrectionRecordBackend(SecureLocalStore& store) : store_(store) {}
  [[nodiscard]] CorrectionRecord loadCorrectionRecord(const StableRuntimeID<CorrectionRecordIDScope>& id,
                                                      const OwnerID& ownerID) override;
  void saveCorrectionRecord(const CorrectionRecord& record) override;
  void visitCorrectionRecords(const OwnerID& ownerID, const std::function<void(CorrectionRecord&&)>& visit) override;
  void replaceCorrectionRecords(const CorrectionRecord& record,
                                const std::vector<StableRuntimeID<CorrectionRecordIDScope>>& removed) override;

 private:
  SecureLocalStore& store_;
};

// One owner's snapshot as one sealed envelope of the encrypted store: the snapshot's JSON with its SHA-256, the
// schema numbers, the owner, and a payload bound of 8 MiB, all checked on load before anything is decoded.
// A registration's change is not worth the whole snapshot's write (megabytes, sealed and synced): it is sealed as
// an envelope of its own (a "change": the new ledger entries and audit events, the memories it rewrote or added,
// the identifiers of those it removed, numbered from 1 and bound to the digest of the snapshot it follows), and
// loading applies the changes in order. A whole save writes the snapshot and deletes the changes in one
// transaction; so does a change once 1,024 of them, or 2 MiB, wait. The store remembers what it last loaded or
// saved (the first creation time, the snapshot's digest, the changes), so a save never reads back what this
// process wrote; it is the only writer of its owner's envelopes.
// Threading: any thread; no lock of its own: the engine never runs two saves at once.
class SecureCorrectionLearningStore final : public CorrectionLearningStore {
 public:
  static constexpr std::size_t maximumPayloadBytes = 8'388'608;
  static constexpr std::int64_t envelopeSchemaVersion = 1;
  static constexpr std::size_t maximumChanges = 1'024;
  static constexpr std::size_t maximumChangeBytes = 2'097'152;

  using Now = std::function<Date()>;

  SecureCorrectionLearningStore(OwnerID ownerID, SecureLocalStore& store, Now now = {});
  SecureCorrectionLearningStore(OwnerID ownerID, std::shared_ptr<CorrectionRecordPersisting> backend, Now now = {});

  // The snapshot with its changes applied. A change that is not the next one of that snapshot (another digest, a
  // gap, a row under another number), or that does not open, fails the load with payloadDigestMismatch.
  [[nodiscard]] std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) override;
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override;
  // Writes the change alone, or the whole snapshot when nothing whole is stored yet or enough changes wait.
  void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot, const CorrectionSnapshotChange& change) override;
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return payloadBytes_; }

  // "correction_snapshot_" and the hex SHA-256 of "correction-snapshot-v1|" + the owner's raw value.
  [[nodiscard]] static StableRuntimeID<CorrectionRecordIDScope> recordID(const OwnerID& ownerID);
  // "correction_change_" and the hex SHA-256 of "correction-change-v1|" + the owner's raw value + "|" + the
  // change's number in decimal.
  [[nodiscard]] static StableRuntimeID<CorrectionRecordIDScope> changeRecordID(const OwnerID& ownerID,
                                                                              std::uint64_t number);

  // The stored text of one change (keys sorted, "/" as "\/", as the snapshot's).
  [[nodiscard]] static std::string encodeChange(const CorrectionLearningSnapshot& snapshot,
                                                const CorrectionSnapshotChange& change, std::string_view baseDigest,
                                                std::uint64_t number);

 private:
  // What is stored, as this store last wrote or read it.
  struct Stored {
    Date createdAt;
    std::string digest;
    // The changes' envelopes, in order: the next change is number size() + 1.
    std::vector<StableRuntimeID<CorrectionRecordIDScope>> changes;
    std::size_t changeBytes = 0;
  };

  [[nodiscard]] CorrectionRecord envelope(StableRuntimeID<CorrectionRecordIDScope> id, const std::string& text,
                                          Date createdAt, Date savedAt) const;

  OwnerID ownerID_;
  std::shared_ptr<CorrectionRecordPersisting> backend_;
  Now now_;
  StableRuntimeID<CorrectionRecordIDScope> recordID_;
  // Unknown until the first load or save; absent inside when nothing is stored.
  std::optional<std::optional<Stored>> stored_;
  std::optional<std::size_t> payloadBytes_;
};

// Keeps snapshots in memory only, by owner; no checks.
// Threading: any thread (one lock).
class InMemoryCorrectionLearningStore final : public CorrectionLearningStore {
 public:
  [[nodiscard]] std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) override;
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override;
  // Keeps the whole snapshot.
  void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot, const CorrectionSnapshotChange& change) override;
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }

 private:
  std::mutex lock_;
  std::map<std::string, CorrectionLearningSnapshot, std::less<>> table_;
};

}  // namespace roridud
