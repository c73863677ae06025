#include "durability/SecureDictationCheckpointSlotStore.hpp"

#include <algorithm>
#include <utility>

#include "durability/DictationCheckpointRecoveryError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TurnJournalRecord.hpp"
#include "base/Json.hpp"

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

// The slot row's member naming its audio file; in the earlier forms, the member naming its audio row, or neither
// when the audio is inside the JSON.
constexpr std::string_view audioFileMember = "audioFile";
constexpr std::string_view audioRowMember = "audioRow";

template <class Slot>
std::optional<Slot> decodeSlotObject(const json::Value& object) {
  try {
    return Slot::fromJson(object);
  } catch (...) {
    return std::nullopt;
  }
}

// Foundation's decoder reads what JSONSerialization reads; so do we.
template <class Slot>
std::optional<Slot> decodeSlotPayload(std::string_view payload) {
  try {
    return decodeSlotObject<Slot>(json::parse(payload, json::ParseOptions{json::ParseMode::lenient}));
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

std::optional<Date> SecureDictationCheckpointSlotStore::rowCreatedAt(const std::string& rowID) {
  {
    std::lock_guard guard(memoLock_);
    if (auto found = createdAtByRow_.find(rowID); found != createdAtByRow_.end()) return found->second;
  }
  // A row written by an earlier process: its creation instant is inside the sealed record. A failed read
  // counts as no row, and the row starts over with a fresh creation instant.
  try {
    return store_.load<TurnJournalRecord>(rowID, ownerID_).createdAt;
  } catch (...) {
    return std::nullopt;
  }
}

void SecureDictationCheckpointSlotStore::savePayload(const std::string& rowID, std::string payload) {
  const Date now = clock_.wallNow();
  TurnJournalRecord record{
      .id = rowID,
      .ownerID = ownerID_,
      .payload = toBytes(payload),
      .createdAt = rowCreatedAt(rowID).value_or(now),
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

std::string SecureDictationCheckpointSlotStore::audioRowID(std::int64_t index) {
  return slotRowID(index) + "_audio";
}

std::string SecureDictationCheckpointSlotStore::audioFilePrefix(std::int64_t index) {
  return "checkpoint-slot-" + std::to_string(index);
}

std::optional<DictationCheckpointSlot> SecureDictationCheckpointSlotStore::loadSlot(std::int64_t index) {
  auto payload = loadPayload(slotRowID(index));
  if (!payload) return std::nullopt;
  std::optional<json::Value> object;
  try {
    object = json::parse(*payload, json::ParseOptions{json::ParseMode::lenient});
  } catch (...) {
  }
  auto slot = object ? decodeSlotObject<DictationCheckpointSlot>(*object) : std::nullopt;
  if (!slot || slot->schemaVersion != 1) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  const json::Value* file = json::optionalMember(*object, audioFileMember);
  const json::Value* row = json::optionalMember(*object, audioRowMember);
  if (file == nullptr && row == nullptr) return slot;  // the first form: the audio, if any, came inside the JSON
  StoredAudio stored;
  std::int64_t bytes = 0;
  try {
    if (file != nullptr) {
      stored.file = SecureLocalStore::SealedFileReference{json::get<std::string>(*file, "name"), 0,
                                                          json::get<std::string>(*file, "digest")};
      bytes = json::get<std::int64_t>(*file, "bytes");
    } else {
      bytes = json::get<std::int64_t>(*row, "bytes");
      stored.rowRevision = json::get<std::int64_t>(*row, "revision");
    }
  } catch (...) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  }
  if (!slot->segment || bytes < 0) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  if (bytes == 0) return slot;
  if (stored.file) stored.file->bytes = static_cast<std::uint64_t>(bytes);
  Bytes audio;
  try {
    if (stored.file) {
      audio = store_.readSealedFile(*stored.file, ownerID_.rawValue());
    } else {
      auto sealed = store_.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
        return transaction.loadSealedBytes(SecureLocalStoreTable::journal, audioRowID(index), ownerID_.rawValue());
      });
      // The audio row must be the very one the slot row was written with.
      if (!sealed || sealed->revision != stored.rowRevision) {
        throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
      }
      audio = std::move(sealed->bytes);
    }
  } catch (const LocalStoreFailure& failure) {
    // Audio that is gone or is not the audio the row names leaves a slot that cannot be recovered.
    if (failure.code() == LocalStoreError::decryptionFailed || failure.code() == LocalStoreError::recordNotFound) {
      throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
    }
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  } catch (const DictationCheckpointRecoveryFailure&) {
    throw;
  } catch (...) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  }
  if (audio.size() != static_cast<std::size_t>(bytes)) {
    throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  }
  slot->segment->pcm16 = std::move(audio);
  stored.segmentID = slot->segment->id;
  stored.bytes = slot->segment->pcm16.size();
  std::lock_guard guard(memoLock_);
  audioBySlot_.insert_or_assign(index, std::move(stored));
  return slot;
}

void SecureDictationCheckpointSlotStore::saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) {
  saveSlotWithAudio(slot, slot.segment ? slot.segment->pcm16.view() : ByteView{}, index);
}

void SecureDictationCheckpointSlotStore::saveSlotWithAudio(const DictationCheckpointSlot& slot, ByteView audio,
                                                           std::int64_t index) {
  if (index < 0 || index >= slotCount_) throw DictationCheckpointRecoveryFailure(SlotStoreError::corruptStorage);
  const std::string rowID = slotRowID(index);
  const Date now = clock_.wallNow();
  const Date createdAt = rowCreatedAt(rowID).value_or(now);
  const DictationCheckpointSegment* segment = slot.segment ? &*slot.segment : nullptr;
  const bool withAudio = segment != nullptr && !audio.empty();
  std::optional<StoredAudio> known;
  {
    std::lock_guard guard(memoLock_);
    if (auto found = audioBySlot_.find(index); found != audioBySlot_.end()) known = found->second;
  }
  std::optional<StoredAudio> written;
  if (withAudio && known && known->segmentID == segment->id && known->bytes == audio.size()) {
    written = known;
  } else if (withAudio) {
    // Durable before the row that refers to it commits; until then no row does.
    try {
      written = StoredAudio{segment->id, audio.size(),
                            store_.writeSealedFile(audioFilePrefix(index), ownerID_.rawValue(), audio), 0};
    } catch (...) {
      throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
    }
  }
  try {
    store_.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      // An audio row of the earlier form goes with the first row that no longer names it.
      if (!written || written->file) {
        transaction.deleteRow(SecureLocalStoreTable::journal, audioRowID(index), ownerID_.rawValue());
      }
      json::Value object = slot.toJsonWithoutAudio();
      if (segment != nullptr) {
        if (written && written->file) {
          object[std::string(audioFileMember)] =
              json::Value{{"bytes", static_cast<std::int64_t>(written->bytes)},
                          {"digest", written->file->digest},
                          {"name", written->file->name}};
        } else {
          object[std::string(audioRowMember)] =
              json::Value{{"bytes", static_cast<std::int64_t>(written ? written->bytes : 0)},
                          {"revision", written ? written->rowRevision : 0}};
        }
      }
      transaction.upsert(TurnJournalRecord{rowID, ownerID_, toBytes(json::write(object)), createdAt, now});
    });
  } catch (...) {
    // What the transaction wrote is rolled back; the memo no longer knows what the rows hold. A file written
    // for it stays until the slot's next write sweeps it: whether a failed commit reached the disk is unknown.
    std::lock_guard guard(memoLock_);
    audioBySlot_.erase(index);
    throw DictationCheckpointRecoveryFailure(SlotStoreError::storageUnavailable);
  }
  {
    std::lock_guard guard(memoLock_);
    createdAtByRow_.insert_or_assign(rowID, createdAt);
    if (written) {
      audioBySlot_.insert_or_assign(index, *written);
    } else {
      audioBySlot_.erase(index);
    }
  }
  // The row that commits names the one file of the slot that may stay.
  std::optional<std::string_view> keep;
  if (written && written->file) keep = written->file->name;
  store_.removeSealedFiles(audioFilePrefix(index), ownerID_.rawValue(), keep);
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
