#include "durability/SecureDictationCheckpointSlotStore.hpp"

#include <algorithm>
#include <utility>

#include "durability/DictationCheckpointRecoveryError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TurnJournalRecord.hpp"

namespace roridud {
namespace {

using SlotStoreError = DictationCheckpointRecoveryError;

template <class Slot>
std::string encodeSlotPayload(const Slot& slot) {
  try {
    if constexpr (requires { slot.canonicalJSON(); }) {
      return slot.canonicalJSON();
    } else {
      return json::write(slot.toJson());
    }
  } catch (...) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  }
}

// Foundation's decoder reads what JSONSerialization reads; so do we.
template <class Slot>
std::optional<Slot> decodeSlotPayload(std::string_view payload) {
  try {
    return Slot::fromJson(json::parse(payload, json::ParseOptions{json::ParseMode::lenient}));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

SecureDictationCheckpointSlotStore::SecureDictationCheckpointSlotStore(OwnerID ownerID, SecureLocalStore& store,
                                                                       std::int64_t slotCount, Clock& clock)
    : slotCount_(std::max<std::int64_t>(slotCount, 1)), store_(store), ownerID_(std::move(ownerID)), clock_(clock) {}

std::string SecureDictationCheckpointSlotStore::slotRowID(std::int64_t index) {
  return std::string(slotRowPrefix) + std::to_string(index);
}

std::optional<std::string> SecureDictationCheckpointSlotStore::loadPayload(const std::string& rowID) {
  try {
    TurnJournalRecord record = store_.load<TurnJournalRecord>(rowID, ownerID_);
    {
      std::lock_guard guard(memoLock_);
      createdAtByRow_.insert_or_assign(rowID, record.createdAt);
    }
    return toString(record.payload);
  } catch (const LocalStoreFailure& failure) {
    if (failure.code() == LocalStoreError::recordNotFound) return std::nullopt;
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  } catch (const DictationCheckpointRecoveryFailure&) {
    throw;
  } catch (...) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  }
}

void SecureDictationCheckpointSlotStore::savePayload(const std::string& rowID, std::string payload) {
  const Date now = clock_.wallNow();
  std::optional<Date> createdAt;
  {
    std::lock_guard guard(memoLock_);
    if (auto found = createdAtByRow_.find(rowID); found != createdAtByRow_.end()) createdAt = found->second;
  }
  if (!createdAt) {
    // A row written by an earlier process: its creation instant is inside the sealed record. A failed read
    // counts as no row, and the row starts over with a fresh creation instant.
    try {
      createdAt = store_.load<TurnJournalRecord>(rowID, ownerID_).createdAt;
    } catch (...) {
    }
  }
  TurnJournalRecord record{
      .id = rowID,
      .ownerID = ownerID_,
      .payload = toBytes(payload),
      .createdAt = createdAt.value_or(now),
      .updatedAt = now,
  };
  payload = {};
  try {
    store_.save(record);
  } catch (...) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  }
  std::lock_guard guard(memoLock_);
  createdAtByRow_.insert_or_assign(rowID, record.createdAt);
}

std::optional<DictationCheckpointSlot> SecureDictationCheckpointSlotStore::loadSlot(std::int64_t index) {
  auto payload = loadPayload(slotRowID(index));
  if (!payload) return std::nullopt;
  auto slot = decodeSlotPayload<DictationCheckpointSlot>(*payload);
  if (!slot || slot->schemaVersion != 1) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  return slot;
}

void SecureDictationCheckpointSlotStore::saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) {
  if (index < 0 || index >= slotCount_) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  savePayload(slotRowID(index), encodeSlotPayload(slot));
}

std::optional<DictationExternalDeliveryIntentSlot> SecureDictationCheckpointSlotStore::loadDeliveryIntentSlot() {
  auto payload = loadPayload(std::string(intentRowID));
  if (!payload) return std::nullopt;
  // Unlike a checkpoint slot, an intent slot that does not decode is reported as unavailable storage.
  auto slot = decodeSlotPayload<DictationExternalDeliveryIntentSlot>(*payload);
  if (!slot) throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  if (slot->schemaVersion != 1) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  return slot;
}

void SecureDictationCheckpointSlotStore::saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) {
  savePayload(std::string(intentRowID), encodeSlotPayload(slot));
}

}  // namespace roridud
