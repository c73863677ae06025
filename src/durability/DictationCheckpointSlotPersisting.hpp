#pragma once

#include <cstdint>
#include <optional>

#include "durability/DictationCheckpointSegment.hpp"
#include "durability/DictationExternalDeliveryIntent.hpp"

namespace roridud {

// Where the recovery queue keeps its numbered checkpoint slots and its one intent slot. Every failure is a
// DictationCheckpointRecoveryFailure.
// Threading: implementations say; the queue calls them only with its lock held.
class DictationCheckpointSlotPersisting {
 public:
  virtual ~DictationCheckpointSlotPersisting() = default;

  [[nodiscard]] virtual std::int64_t slotCount() const = 0;
  // Absent for a slot that was never written.
  [[nodiscard]] virtual std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) = 0;
  virtual void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) = 0;
  // The slot with `audio` as its segment's audio, whatever the segment itself holds: lets a caller write audio
  // while its own copy is still being made. The default copies the audio into the slot.
  virtual void saveSlotWithAudio(const DictationCheckpointSlot& slot, ByteView audio, std::int64_t index) {
    DictationCheckpointSlot whole = slot;
    if (whole.segment) whole.segment->pcm16 = Bytes(audio.begin(), audio.end());
    saveSlot(whole, index);
  }
  [[nodiscard]] virtual std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() = 0;
  virtual void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) = 0;
};

}  // namespace roridud
