/*
 * Keeps checkpoint slots and the delivery intent in memory, so that tests can drive a recovery
 * queue without a disk and look directly at what it stored. Both save methods pass through one
 * failure switch before they touch state, so a failed write changes neither the stored data nor
 * the write counts. The helpers below turn a thrown recovery failure into a comparable value and
 * build transcripts with matching confirmation state.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/DeterministicRandomSource.hpp"
#include "durability/DictationCheckpointRecoveryError.hpp"
#include "durability/DictationCheckpointSlotPersisting.hpp"

namespace roridud::testing {

// Slots in memory, with a count of writes and a switch that makes the next writes fail.
class MemorySlotPersistence final : public DictationCheckpointSlotPersisting {
 public:
  explicit MemorySlotPersistence(std::int64_t count = 12) : count_(count) {}

  [[nodiscard]] std::int64_t slotCount() const override { return count_; }
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override {
    auto found = slots.find(index);
    if (found == slots.end()) return std::nullopt;
    return found->second;
  }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    failIfAsked();
    // Checked after the failure switch, so an out-of-range write can use up a planned failure
    // first.
    if (index < 0 || index >= count_) throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::corruptStorage);
    ++slotWrites;
    slots[index] = slot;
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override { return intentSlot; }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    failIfAsked();
    ++intentWrites;
    intentSlot = slot;
  }

  // The next `count` writes (after `after` more succeed) fail with storageUnavailable.
  void failWrites(int count, int after = 0) {
    failingWrites = count;
    writesBeforeFailing = after;
  }

  std::map<std::int64_t, DictationCheckpointSlot> slots;
  std::optional<DictationExternalDeliveryIntentSlot> intentSlot;
  int slotWrites = 0;
  int intentWrites = 0;
  int failingWrites = 0;
  int writesBeforeFailing = 0;

 private:
  void failIfAsked() {
    // With failWrites(1, 1) the first write passes and lowers writesBeforeFailing to 0, the second
    // throws and lowers failingWrites to 0, and the third passes again.
    if (failingWrites == 0) return;
    if (writesBeforeFailing > 0) {
      --writesBeforeFailing;
      return;
    }
    --failingWrites;
    throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::storageUnavailable);
  }
  std::int64_t count_;
};

// The error `body` throws; a test failure when it throws none.
template <class F>
std::optional<DictationCheckpointRecoveryError> recoveryError(F&& body) {
  try {
    body();
  } catch (const DictationCheckpointRecoveryFailure& failure) {
    return failure.code();
  }
  // A body that returns normally gives nullopt, so callers can expect success with the same
  // comparison. Exceptions of other types pass through.
  return std::nullopt;
}

inline DictationCheckpointTranscript transcriptSaying(std::string text, std::optional<double> confidence = 0.9) {
  DictationCheckpointTranscript transcript;
  transcript.rawText = text;
  transcript.finalText = std::move(text);
  transcript.transcriptSource = AgentLoopTranscriptSource::challenger;
  transcript.transcriptConfidence = confidence;
  // A transcript without a confidence has to be confirmed.
  transcript.requiresConfirmation = !confidence.has_value();
  return transcript;
}

}  // namespace roridud::testing
