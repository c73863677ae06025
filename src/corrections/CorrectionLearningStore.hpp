#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.hpp"
#include "corrections/CorrectionRecords.hpp"
#include "foundation/CorrectionRecord.hpp"

namespace roridud {

class SecureLocalStore;

// Where the engine keeps an owner's snapshot: load it, save it whole.
class CorrectionLearningStore {
 public:
  virtual ~CorrectionLearningStore() = default;
  // None when nothing was ever saved for the owner.
  [[nodiscard]] virtual std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) = 0;
  // Replaces the stored snapshot of the snapshot's owner.
  virtual void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) = 0;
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
};

// The encrypted store's Correction table, each call its own immediate transaction on the store's queue.
class SecureLocalCorrectionRecordBackend final : public CorrectionRecordPersisting {
 public:
  explicit SecureLocalCorrectionRecordBackend(SecureLocalStore& store) : store_(store) {}
  [[nodiscard]] CorrectionRecord loadCorrectionRecord(const StableRuntimeID<CorrectionRecordIDScope>& id,
                                                      const OwnerID& ownerID) override;
  void saveCorrectionRecord(const CorrectionRecord& record) override;

 private:
  SecureLocalStore& store_;
};

// One owner's snapshot as one sealed envelope of the encrypted store: the snapshot's JSON with its SHA-256, the
// schema numbers, the owner, and a payload bound of 8 MiB, all checked on load before anything is decoded.
// Threading: any thread; no lock of its own: the engine never runs two saves at once.
class SecureCorrectionLearningStore final : public CorrectionLearningStore {
 public:
  static constexpr std::size_t maximumPayloadBytes = 8'388'608;
  static constexpr std::int64_t envelopeSchemaVersion = 1;

  using Now = std::function<Date()>;

  SecureCorrectionLearningStore(OwnerID ownerID, SecureLocalStore& store, Now now = {});
  SecureCorrectionLearningStore(OwnerID ownerID, std::shared_ptr<CorrectionRecordPersisting> backend, Now now = {});

  [[nodiscard]] std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) override;
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override;

  // "correction_snapshot_" and the hex SHA-256 of "correction-snapshot-v1|" + the owner's raw value.
  [[nodiscard]] static StableRuntimeID<CorrectionRecordIDScope> recordID(const OwnerID& ownerID);

 private:
  OwnerID ownerID_;
  std::shared_ptr<CorrectionRecordPersisting> backend_;
  Now now_;
  StableRuntimeID<CorrectionRecordIDScope> recordID_;
};

// Keeps snapshots in memory only, by owner; no checks.
// Threading: any thread (one lock).
class InMemoryCorrectionLearningStore final : public CorrectionLearningStore {
 public:
  [[nodiscard]] std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& ownerID) override;
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override;

 private:
  std::mutex lock_;
  std::map<std::string, CorrectionLearningSnapshot, std::less<>> table_;
};

}  // namespace roridud
