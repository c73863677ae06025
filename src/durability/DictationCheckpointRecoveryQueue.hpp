#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/RandomSource.hpp"
#include "base/Uuid.hpp"
#include "durability/DictationCheckpointRecoveryError.hpp"
#include "durability/DictationCheckpointSegment.hpp"
#include "durability/DictationCheckpointSlotPersisting.hpp"
#include "durability/DictationExternalDeliveryIntent.hpp"

namespace roridud {

// The one in-memory authority over an owner's checkpoint slots and delivery intent. Segments of one dictation
// are appended while it runs, handed out for transcription strictly in dictation order (sequence, then
// creation instant), retried with back-off up to `maximumAttempts`, and assembled once all are complete.
// Every change is written to its slot first; memory follows only a successful write.
//
// Threading: `lock()` guards every field; each public operation holds it for its whole duration, store writes
// included, so no two operations interleave, except `append`, which writes its new slot with the lock released. Members named "Unlocked" (and the intent fields' readers) expect
// the caller to hold it already: a caller takes `lock()` itself to read several fields consistently or to stage
// and prepare a delivery in one critical section. Called from the main executor; safe from any thread.
class DictationCheckpointRecoveryQueue {
 public:
  // Loads every slot and the intent slot and validates them together; throws the first failure (a state that
  // breaks the rules is corruptStorage) and leaves the rows as they are. `persistence` must outlive the queue.
  DictationCheckpointRecoveryQueue(DictationCheckpointSlotPersisting& persistence, std::int64_t maximumAttempts,
                                   crypto::RandomSource& random = crypto::systemRandomSource());

  DictationCheckpointRecoveryQueue(const DictationCheckpointRecoveryQueue&) = delete;
  DictationCheckpointRecoveryQueue& operator=(const DictationCheckpointRecoveryQueue&) = delete;

  [[nodiscard]] std::mutex& lock() const { return lock_; }
  [[nodiscard]] std::int64_t maximumAttempts() const { return maximumAttempts_; }

  // --- Reading (no store access) -------------------------------------------------------------------------

  [[nodiscard]] bool hasSegments() const;
  // How many of the held segments are checkpoints (the final tail not counted).
  [[nodiscard]] std::size_t checkpointCount() const;
  [[nodiscard]] std::optional<Uuid> activeSessionID() const;
  [[nodiscard]] bool hasExhaustedSegment() const;
  [[nodiscard]] bool finalRequested() const;
  // A final tail is held and every held segment is complete.
  [[nodiscard]] bool allComplete() const;
  [[nodiscard]] std::optional<std::string> stagedExactDeliveryText() const;
  // When the head may next be tried automatically; absent when nothing waits, the head is exhausted or in
  // flight.
  [[nodiscard]] std::optional<Date> nextRetryDate() const;
  // The last non-empty final text among complete segments before `before`, its last `maximumCharacters`
  // characters, line breaks as spaces.
  [[nodiscard]] std::string contextTail(std::int64_t before, std::int64_t maximumCharacters) const;
  [[nodiscard]] std::optional<DictationCheckpointTranscript> assembledTranscript() const;

  // --- Changing ------------------------------------------------------------------------------------------

  // Returns the appended segment without its audio (the caller has it). The slot is written without the lock
  // held; appends after it, from any thread, take the sequences after its own. A purge meant to include it must
  // wait for it to return.
  DictationCheckpointSegment append(ByteView pcm16, DictationCheckpointSegmentKind kind, std::string_view appName,
                                    std::optional<Uuid> sessionID, Date now);
  // The head, when it is pending, due and not in flight; claimed until its outcome is recorded.
  std::optional<DictationCheckpointSegment> claimNextDue(Date at);
  // Claims the pending head for an attempt outside the retry schedule.
  bool claimExternalAttempt(const Uuid& id);
  void markComplete(const Uuid& id, const DictationCheckpointTranscript& transcript);
  DictationCheckpointSegmentState markFailure(const Uuid& id, Date at);
  void rearmExhausted(Date at);

  // --- Delivery intent: operations that take the lock themselves -----------------------------------------

  void markExternalDeliveryAmbiguous(const Uuid& intentID, Date at);
  void confirmExternalDelivery(const Uuid& intentID, Date at);
  // Frees the confirmed delivery's session, then removes the intent.
  void completeConfirmedExternalDelivery(const Uuid& intentID);
  // Frees the session's slots and removes its intent, whatever state it is in.
  void purgeSessionAndExternalDeliveryIntent(const Uuid& sessionID);

  // --- With the lock held by the caller ------------------------------------------------------------------

  [[nodiscard]] std::vector<DictationCheckpointSegment> orderedSegmentsUnlocked() const;
  // The held segments in order, each lent for the call: no copy of minutes of audio.
  void forEachOrderedSegmentUnlocked(const std::function<void(const DictationCheckpointSegment&)>& visit) const;
  [[nodiscard]] std::optional<std::size_t> segmentIndexUnlocked(const Uuid& id) const;
  [[nodiscard]] std::optional<DictationExternalDeliveryIntent> deliveryIntentUnlocked() const {
    return deliveryIntent_;
  }
  [[nodiscard]] bool deliveryIntentRequiresExplicitResolutionUnlocked() const {
    return deliveryIntentRequiresExplicitResolution_;
  }
  void stageExactDeliveryTextUnlocked(std::string_view text, const Uuid& sessionID, std::size_t maximumUTF8Bytes);
  DictationExternalDeliveryIntent prepareExternalDeliveryUnlocked(
      const Uuid& sessionID, DictationExternalDeliveryKind kind,
      const std::optional<DictationTextDeliveryPayload>& dictationTextPayload,
      const std::optional<QuestionAnswerDeliveryPayload>& questionAnswerPayload, Date at);
  void clearSessionUnlocked(const Uuid& sessionID);

 private:
  // Ordered positions (slot indices) of the held segments.
  [[nodiscard]] std::vector<std::size_t> orderedIndicesUnlocked() const;
  [[nodiscard]] std::optional<std::size_t> headIndexUnlocked() const;
  [[nodiscard]] bool allCompleteUnlocked() const;
  [[nodiscard]] bool validateLoadedState() const;
  void writeSlotUnlocked(std::size_t index, const DictationCheckpointSlot& slot);
  // Writes the slot at `index` with its segment changed by `change`, and keeps the change only when the write
  // succeeded. The audio moves into the written copy (and back on failure) instead of being copied.
  void rewriteSegmentUnlocked(std::size_t index, const std::function<void(DictationCheckpointSegment&)>& change);
  void writeIntentSlotUnlocked(const std::optional<DictationExternalDeliveryIntent>& intent);
  // The intent in force when it is one this system writes and `intentID` names it.
  const DictationExternalDeliveryIntent& movableIntentUnlocked(const Uuid& intentID) const;

  DictationCheckpointSlotPersisting& persistence_;
  crypto::RandomSource& random_;
  std::int64_t maximumAttempts_ = 1;
  mutable std::mutex lock_;
  std::vector<DictationCheckpointSlot> slots_;
  std::optional<DictationExternalDeliveryIntent> deliveryIntent_;
  bool deliveryIntentRequiresExplicitResolution_ = false;
  std::unordered_set<Uuid> inFlight_;
  // Appends whose slot is being written: by slot index, what they hold for the order.
  struct Reservation {
    Uuid sessionID;
    std::int64_t sequence = 0;
    DictationCheckpointSegmentKind kind = DictationCheckpointSegmentKind::checkpoint;
  };
  std::map<std::size_t, Reservation> reserved_;
};

}  // namespace roridud
