#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SystemClock.hpp"
#include "durability/DictationCheckpointSlotPersisting.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SecureLocalStore.hpp"

namespace roridud {

// The checkpoint slots and the intent slot as sealed rows of the runtime store's journal table, one row per
// slot, all for one owner. A slot is emptied by writing a free slot over it.
//
// A segment's audio (up to 14.4 MB) lives in a sealed file of the store's (`SecureLocalStore::writeSealedFile`),
// written and made durable before the slot's row that refers to it (by name, length and digest) commits, and
// never again while the segment stays; later changes (a transcript, a failed attempt) rewrite only the small slot
// row. Once a slot's row commits, every other file of that slot is removed: the one it replaced, and any that a
// crash left between a file's write and its row's commit. So a crash at any point leaves the old slot or the new
// one, each with its audio. Slots of the two earlier forms are still read: the audio as Base64 inside the slot's
// JSON, and the audio in a sealed row of its own beside the slot's row (`audioRowID`), which the next write of
// the slot's audio deletes.
//
// The creation instant of each row is remembered once this store has read or written the row, so that
// rewriting a slot does not first open the previous copy only to learn a date. Rows of these ids are written by
// nothing else.
// Threading: any thread, also two at once for different slots; each save is one transaction of the runtime
// store. `createdAtByRow_` and `audioBySlot_` are guarded by `memoLock_`.
class SecureDictationCheckpointSlotStore final : public DictationCheckpointSlotPersisting {
 public:
  static constexpr std::string_view slotRowPrefix = "dictation_checkpoint_recovery_v1_slot_";
  static constexpr std::string_view intentRowID = "dictation_checkpoint_external_delivery_intent_v1";

  // A count below 1 becomes 1. `store` and `clock` must outlive this object.
  SecureDictationCheckpointSlotStore(OwnerID ownerID, SecureLocalStore& store, std::int64_t slotCount,
                                     Clock& clock = SystemClock::shared());

  [[nodiscard]] std::int64_t slotCount() const override { return slotCount_; }
  [[nodiscard]] std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override;
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override;
  void saveSlotWithAudio(const DictationCheckpointSlot& slot, ByteView audio, std::int64_t index) override;
  [[nodiscard]] std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override;
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override;

  [[nodiscard]] static std::string slotRowID(std::int64_t index);
  [[nodiscard]] static std::string audioRowID(std::int64_t index);
  // The name prefix of the slot's audio files.
  [[nodiscard]] static std::string audioFilePrefix(std::int64_t index);

 private:
  // The row's payload, or absent when the owner has no such row. Store failures other than "not found" are
  // storageUnavailable.
  std::optional<std::string> loadPayload(const std::string& rowID);
  void savePayload(const std::string& rowID, std::string payload);
  // The remembered creation instant of a row, else the one stored in it; absent for a row not found.
  std::optional<Date> rowCreatedAt(const std::string& rowID);

  const std::int64_t slotCount_;
  SecureLocalStore& store_;
  const OwnerID ownerID_;
  Clock& clock_;
  std::mutex memoLock_;
  std::map<std::string, Date, std::less<>> createdAtByRow_;
  // The audio each slot is known to hold: whose audio, how long, and where: a sealed file, or (the earlier
  // form) the audio row at a revision.
  struct StoredAudio {
    Uuid segmentID{Uuid::ByteArray{}};
    std::size_t bytes = 0;
    std::optional<SecureLocalStore::SealedFileReference> file;
    std::int64_t rowRevision = 0;
  };
  std::map<std::int64_t, StoredAudio> audioBySlot_;
};

}  // namespace roridud
