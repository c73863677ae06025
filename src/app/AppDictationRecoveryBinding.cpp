/*
 * Puts the dictation's questions and orders to the recovery coordinator, some of whose state is
 * held in memory and some in its checkpoint queue. Either may be absent, and a method then does
 * nothing or gives a fixed neutral answer instead of failing. Many methods call `settle()` first,
 * so that what they read or clear already reflects the checkpoint writes. Queue access goes
 * through `usableQueue()`, except where a method has to see a quarantined queue too, and a walk
 * over the segments runs under the queue's own lock.
 */
#include "app/AppDictationRecoveryBinding.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/async/Clock.hpp"
#include "durability/DictationDelivery.hpp"
#include "dictation/DictationController.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"

namespace roridud {

void AppDictationRecoveryBinding::settle() const {
  if (recovery_ != nullptr) recovery_->settleCheckpointWrites();
}

bool AppDictationRecoveryBinding::cleanupQuarantined() const {
  settle();
  if (recovery_ == nullptr) return false;
  return recovery_->dictationRecoveryCleanupIsQuarantined();
}

// What an earlier long dictation left transcribed in the queue (a restart's, say) gives the next dictation its
// context.
std::optional<std::string> AppDictationRecoveryBinding::lastCompleteSegmentText() const {
  settle();
  auto* queue = usableQueue();
  if (queue == nullptr) return std::nullopt;
  std::optional<std::string> chosen;
  std::lock_guard guard(queue->lock());
  queue->forEachOrderedSegmentUnlocked([&chosen](const DictationCheckpointSegment& segment) {
    if (segment.state == DictationCheckpointSegmentState::complete && segment.transcript &&
        !segment.transcript->finalText.empty()) {
      // Each match overwrites the one before, so the last in queue order wins. An unfinished
      // segment is passed over without ending the walk: with 1 complete, 2 unfinished and 3
      // complete, the text of 3 is returned.
      chosen = segment.transcript->finalText;
    }
  });
  return chosen;
}

// Reads the coordinator's in-memory segments, not the queue, so a quarantine does not hide them.
// Going backwards past empty texts, "one", "two", "" gives "two".
std::optional<std::string> AppDictationRecoveryBinding::lastDictationSegmentText() const {
  settle();
  if (recovery_ == nullptr) return std::nullopt;
  for (auto segment = recovery_->dictationSegments.rbegin(); segment != recovery_->dictationSegments.rend(); ++segment) {
    if (!segment->finalText.empty()) return segment->finalText;
  }
  return std::nullopt;
}

// True means that in-memory segments were there and have been dropped. With none there, the
// durable delivery is left alone as well.
bool AppDictationRecoveryBinding::dropStaleDictationSegments() {
  settle();
  if (recovery_ == nullptr || recovery_->dictationSegments.empty()) return false;
  recovery_->dictationSegments.clear();
  (void)recovery_->discardDurableDeliveryAfterCurrentTurn("new_gesture_drops_stale_segments");
  return true;
}

// Clears what the coordinator remembers of the previous dictation; the queue's segments are not
// removed here.
void AppDictationRecoveryBinding::resetForNewDictation() {
  settle();
  if (recovery_ == nullptr) return;
  recovery_->dictationSegments.clear();
  recovery_->dictationContinuationArmed = false;
  recovery_->lastDictationCheckpointAt.reset();
  recovery_->durableFinalDeliveryResult.reset();
  recovery_->durableDictationFinalCommit.reset();
  recovery_->dropWorkHeldInMemory();
}

// The commit is tied to the queue's active session. Without a session, or while cleanup is
// quarantined, nothing is recorded and an earlier record stays as it was.
void AppDictationRecoveryBinding::recordDurableFinalCommit(std::uint64_t committedAtNanoseconds,
                                                           VoiceTurnCommitLane lane) {
  if (recovery_ == nullptr) return;
  auto* queue = recovery_->dictationRecovery();
  if (queue == nullptr || recovery_->dictationRecoveryCleanupIsQuarantined()) return;
  const std::optional<Uuid> session = queue->activeSessionID();
  if (session) recovery_->durableDictationFinalCommit = DurableDictationFinalCommit{*session, committedAtNanoseconds, lane};
}

// Narrower than `resetForNewDictation`: the time of the last checkpoint and the durable delivery
// result are kept.
void AppDictationRecoveryBinding::clearForSettledDictationTurn() {
  settle();
  if (recovery_ == nullptr) return;
  recovery_->dictationContinuationArmed = false;
  recovery_->dictationSegments.clear();
  recovery_->durableDictationFinalCommit.reset();
  recovery_->dropWorkHeldInMemory();
}

void AppDictationRecoveryBinding::checkpointDictationSegment() {
  if (recovery_ != nullptr) recovery_->checkpointDictationSegment();
}

// Null stands for three cases that callers treat alike: no coordinator, a quarantined cleanup, or
// no queue.
DictationCheckpointRecoveryQueue* AppDictationRecoveryBinding::usableQueue() const {
  if (recovery_ == nullptr || recovery_->dictationRecoveryCleanupIsQuarantined()) return nullptr;
  return recovery_->dictationRecovery();
}

// Does not settle, which is left to the callers, and takes the queue's lock itself.
// `earlierIncomplete` is written only when the segment is found, so the caller must initialise it.
std::optional<std::int64_t> AppDictationRecoveryBinding::queuedSegmentSequence(const Uuid& segmentID,
                                                                             bool* earlierIncomplete) const {
  auto* queue = usableQueue();
  if (queue == nullptr) return std::nullopt;
  std::lock_guard guard(queue->lock());
  std::optional<std::int64_t> sequence;
  std::vector<std::int64_t> incomplete;
  // The unfinished sequences are collected first and compared after the walk, once the wanted
  // sequence is known. With 2 and 5 unfinished, segment 4 has an earlier one (2 < 4), while
  // segment 2 has none, since it does not count against itself.
  queue->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& segment) {
    if (segment.id == segmentID) sequence = segment.sequence;
    if (segment.state != DictationCheckpointSegmentState::complete) incomplete.push_back(segment.sequence);
  });
  if (sequence && earlierIncomplete != nullptr) {
    *earlierIncomplete = std::any_of(incomplete.begin(), incomplete.end(),
                                     [&](std::int64_t held) { return held < *sequence; });
  }
  return sequence;
}

bool AppDictationRecoveryBinding::usable() const { return usableQueue() != nullptr; }

bool AppDictationRecoveryBinding::hasSegments() const {
  settle();
  auto* queue = usableQueue();
  return queue != nullptr && queue->hasSegments();
}

bool AppDictationRecoveryBinding::continuationArmed() const {
  settle();
  return recovery_ != nullptr && recovery_->dictationContinuationArmed;
}

bool AppDictationRecoveryBinding::finalRequested() const {
  settle();
  auto* queue = usableQueue();
  return queue != nullptr && queue->finalRequested();
}

// An exception from the append ends here as false, the same answer as for no usable queue, so true
// is the one sign that the audio was queued.
bool AppDictationRecoveryBinding::appendCaptureSalvage(ByteView pcm16, const std::string& appName) {
  settle();
  auto* queue = usableQueue();
  if (queue == nullptr) return false;
  try {
    (void)queue->append(pcm16, DictationCheckpointSegmentKind::checkpoint, appName, queue->activeSessionID(),
                        clock_.wallNow());
  } catch (...) {
    return false;
  }
  return true;
}

DictationRecoveryNeighbour::FinalTailPlacement AppDictationRecoveryBinding::appendFinalTail(
    ByteView pcm16, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
  if (recovery_ == nullptr) return {};
  const auto tail = recovery_->appendFinalTail(pcm16, committedAtNanoseconds, lane);
  // Without a queued tail there is no id to give, and the coordinator says whether it holds the
  // audio in memory instead.
  if (!tail) return {.queued = std::nullopt, .inMemory = recovery_->finalTailHeldInMemory()};
  return {.queued = tail->id, .inMemory = false};
}

// An unknown segment, or no usable queue, also gives false.
bool AppDictationRecoveryBinding::earlierSegmentIncomplete(const Uuid& segmentID) const {
  settle();
  bool earlierIncomplete = false;
  return queuedSegmentSequence(segmentID, &earlierIncomplete) && earlierIncomplete;
}

void AppDictationRecoveryBinding::claimExternalAttempt(const Uuid& segmentID) {
  settle();
  auto* queue = usableQueue();
  if (queue == nullptr) return;
  try {
    (void)queue->claimExternalAttempt(segmentID);
  } catch (...) {
    // Unclaimed, recovery may upload the tail as well; the ledger keeps the first accepted result only.
  }
}

void AppDictationRecoveryBinding::maybeDeliverDurableDictationAssembly() {
  settle();
  if (recovery_ != nullptr) recovery_->maybeDeliverDurableDictationAssembly();
}

void AppDictationRecoveryBinding::scheduleDictationRecoveryRetry() {
  settle();
  if (recovery_ != nullptr) recovery_->scheduleDictationRecoveryRetry();
}

void AppDictationRecoveryBinding::noteStreamConnected() {
  settle();
  if (recovery_ != nullptr) recovery_->noteStreamConnected();
}

std::optional<std::string> AppDictationRecoveryBinding::contextTailBefore(const Uuid& segmentID) const {
  settle();
  const auto sequence = queuedSegmentSequence(segmentID);
  if (!sequence) return std::nullopt;
  // Not checked for null, because a sequence is found only through a usable queue. Nothing that
  // could quarantine the cleanup may come between the two lookups.
  auto* queue = usableQueue();
  return queue->contextTail(*sequence, DictationController::kContextTailCharacters);
}

void AppDictationRecoveryBinding::deliverDictation(const TurnFinalResult& result,
                                                   const std::optional<TurnReference>& uploadedFor) {
  if (delivery_ != nullptr) delivery_->deliverDictation(result, uploadedFor);
}

void AppDictationRecoveryBinding::failDictationTurnAfterFallback(const TurnReference& expected,
                                                                 const std::string& detail) {
  if (recovery_ != nullptr) recovery_->failDictationTurnAfterFallback(expected, detail);
}

bool AppDictationRecoveryBinding::holdsDurableMaterial() const {
  settle();
  // Asks the coordinator directly rather than `usableQueue()`, so that material under quarantine
  // still counts as held.
  auto* queue = recovery_ != nullptr ? recovery_->dictationRecovery() : nullptr;
  if (queue == nullptr) return false;
  std::lock_guard guard(queue->lock());
  bool checkpointHeld = false;
  queue->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& segment) {
    checkpointHeld = checkpointHeld || segment.kind == DictationCheckpointSegmentKind::checkpoint;
  });
  // A delivery intent is enough even with no checkpoint segment left; segments of another kind do
  // not count on their own. Both are read under one hold of the lock, so they belong to the same
  // state of the queue.
  return checkpointHeld || queue->deliveryIntentUnlocked().has_value();
}

bool AppDictationRecoveryBinding::secureCleanupBlocked() const {
  return recovery_ != nullptr && recovery_->dictationRecoverySecureCleanupBlocked();
}

// Without a coordinator there is nothing to purge, which counts as success;
// `discardPreviousTurnArtifacts` answers the same way.
bool AppDictationRecoveryBinding::purgeDurableDictationRecoveryForSecureInput() {
  return recovery_ == nullptr || recovery_->purgeDurableDictationRecoveryForSecureInput();
}

bool AppDictationRecoveryBinding::discardPreviousTurnArtifacts(const std::string& reason) {
  return recovery_ == nullptr || recovery_->discardPreviousTurnArtifacts(reason);
}

}  // namespace roridud
