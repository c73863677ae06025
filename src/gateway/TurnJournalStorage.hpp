#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "foundation/OwnerID.hpp"
#include "foundation/TurnJournalRecord.hpp"

namespace roridud {

class SecureLocalStore;

// The store operations the turn journal makes, and only those: one record read, one record written, several
// written in one transaction. The production storage is the encrypted store; tests put faults in between.
// Threading: called with the journal's lock held; implementations never call back into the journal.
class TurnJournalStorage {
 public:
  virtual ~TurnJournalStorage() = default;

  // The record, or nothing when the store has no such record; every other failure is thrown.
  [[nodiscard]] virtual std::optional<TurnJournalRecord> load(std::string_view id, const OwnerID& ownerID) = 0;
  // One record in one transaction.
  virtual void save(const TurnJournalRecord& record) = 0;
  // All records, in order, or none.
  virtual void saveAtomically(const std::vector<TurnJournalRecord>& records) = 0;
};

// The journal's records in the encrypted store, through the store's public operations (each runs on the
// store's own queue; none is called from inside another).
// Threading: any thread; each call is a turn of the store's queue.
class SecureLocalStoreJournalStorage final : public TurnJournalStorage {
 public:
  explicit SecureLocalStoreJournalStorage(SecureLocalStore& store) : store_(store) {}

  [[nodiscard]] std::optional<TurnJournalRecord> load(std::string_view id, const OwnerID& ownerID) override;
  void save(const TurnJournalRecord& record) override;
  void saveAtomically(const std::vector<TurnJournalRecord>& records) override;

 private:
  SecureLocalStore& store_;
};

}  // namespace roridud
