#include "app/AppDictationRecoveryBinding.hpp"

#include <algorithm>
#include <mutex>

#include "base/async/Clock.hpp"
#include "durability/DictationDelivery.hpp"
#include "dictation/DictationController.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"

namespace roridud {

bool AppDictationRecoveryBinding::cleanupQuarantined() const {
  if (recovery_ == nullptr) return false;
  return recovery_->dictationRecoveryCleanupIsQuarantined();
}

std::optional<std::string> AppDictationRecoveryBinding::lastDictationSegmentText() const {
  if (recovery_ == nullptr) return std::nullopt;
  for (auto segment = recovery_->dictationSegments.rbegin(); segment != recovery_->dictationSegments.rend(); ++segment) {
    if (!segment->finalText.empty()) return segment->finalText;
  }
  return std::nullopt;
}

bool AppDictationRecoveryBinding::dropStaleDictationSegments() {
  if (recovery_ == nullptr || recovery_->dictationSegments.empty()) return false;
  recovery_->dictationSegments.clear();
  (void)recovery_->discardDurableDeliveryAfterCurrentTurn("new_gesture_drops_stale_segments");
  return true;
}

void AppDictationRecoveryBinding::resetForNewDictation() {
  if (recovery_ == nullptr) return;
  recovery_->dictationSegments.clear();
  recovery_->dictationContinuationArmed = false;
  recovery_->lastDictationCheckpointAt.reset();
  recovery_->durableFinalDeliveryResult.reset();
  recovery_->durableDictationFinalCommit.reset();
}

void AppDictationRecoveryBinding::recordDurableFinalCommit(std::uint64_t committedAtNanoseconds,
                                                           VoiceTurnCommitLane lane) {
  if (recovery_ == nullptr) return;
  auto* queue = recovery_->dictationRecovery();
  if (queue == nullptr || recovery_->dictationRecoveryCleanupIsQuarantined()) return;
  const std::optional<Uuid> session = queue->activeSessionID();
  if (session) recovery_->durableDictationFinalCommit = DurableDictationFinalCommit{*session, committedAtNanoseconds, lane};
}

void AppDictationRecoveryBinding::clearForSettledDictationTurn() {
  if (recovery_ == nullptr) return;
  recovery_->dictationContinuationArmed = false;
  recovery_->dictationSegments.clear();
  recovery_->durableDictationFinalCommit.reset();
}

void AppDictationRecoveryBinding::checkpointDictationSegment() {
  if (recovery_ != nullptr) recovery_->checkpointDictationSegment();
}

DictationCheckpointRecoveryQueue* AppDictationRecoveryBinding::usableQueue() const {
  if (recovery_ == nullptr || recovery_->dictationRecoveryCleanupIsQuarantined()) return nullptr;
  return recovery_->dictationRecovery();
}

std::optional<DictationCheckpointSegment> AppDictationRecoveryBinding::queuedSegment(const Uuid& segmentID,
                                                                                   bool* earlierIncomplete) const {
  auto* queue = usableQueue();
  if (queue == nullptr) return std::nullopt;
  std::lock_guard guard(queue->lock());
  const auto segments = queue->orderedSegmentsUnlocked();
  const auto found = std::find_if(segments.begin(), segments.end(),
                                  [&](const DictationCheckpointSegment& segment) { return segment.id == segmentID; });
  if (found == segments.end()) return std::nullopt;
  if (earlierIncomplete != nullptr) {
    *earlierIncomplete = std::any_of(segments.begin(), segments.end(), [&](const DictationCheckpointSegment& segment) {
      return segment.sequence < found->sequence && segment.state != DictationCheckpointSegmentState::complete;
    });
  }
  return *found;
}

bool AppDictationRecoveryBinding::usable() const { return usableQueue() != nullptr; }

bool AppDictationRecoveryBinding::hasSegments() const {
  auto* queue = usableQueue();
  return queue != nullptr && queue->hasSegments();
}

bool AppDictationRecoveryBinding::continuationArmed() const {
  return recovery_ != nullptr && recovery_->dictationContinuationArmed;
}

bool AppDictationRecoveryBinding::finalRequested() const {
  auto* queue = usableQueue();
  return queue != nullptr && queue->finalRequested();
}

bool AppDictationRecoveryBinding::appendCaptureSalvage(ByteView pcm16, const std::string& appName) {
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

std::optional<Uuid> AppDictationRecoveryBinding::appendFinalTail(ByteView pcm16, std::uint64_t committedAtNanoseconds,
                                                                VoiceTurnCommitLane lane) {
  if (recovery_ == nullptr) return std::nullopt;
  const auto tail = recovery_->appendFinalTail(pcm16, committedAtNanoseconds, lane);
  if (!tail) return std::nullopt;
  return tail->id;
}

bool AppDictationRecoveryBinding::earlierSegmentIncomplete(const Uuid& segmentID) const {
  bool earlierIncomplete = false;
  return queuedSegment(segmentID, &earlierIncomplete) && earlierIncomplete;
}

void AppDictationRecoveryBinding::claimExternalAttempt(const Uuid& segmentID) {
  auto* queue = usableQueue();
  if (queue == nullptr) return;
  try {
    (void)queue->claimExternalAttempt(segmentID);
  } catch (...) {
    // Unclaimed, recovery may upload the tail as well; the ledger keeps the first accepted result only.
  }
}

void AppDictationRecoveryBinding::maybeDeliverDurableDictationAssembly() {
  if (recovery_ != nullptr) recovery_->maybeDeliverDurableDictationAssembly();
}

void AppDictationRecoveryBinding::scheduleDictationRecoveryRetry() {
  if (recovery_ != nullptr) recovery_->scheduleDictationRecoveryRetry();
}

void AppDictationRecoveryBinding::noteStreamConnected() {
  if (recovery_ != nullptr) recovery_->noteStreamConnected();
}

std::optional<std::string> AppDictationRecoveryBinding::contextTailBefore(const Uuid& segmentID) const {
  const auto segment = queuedSegment(segmentID);
  if (!segment) return std::nullopt;
  auto* queue = usableQueue();
  return queue->contextTail(segment->sequence, DictationController::kContextTailCharacters);
}

void AppDictationRecoveryBinding::deliverDictation(const TurnFinalResult& result,
                                                   const std::optional<TurnReference>& uploadedFor) {
  if (delivery_ != nullptr) delivery_->deliverDictation(result, uploadedFor);
}

void AppDictationRecoveryBinding::failDictationTurnAfterFallback(const TurnReference& expected,
                                                                 const std::string& detail) {
  if (recovery_ != nullptr) recovery_->failDictationTurnAfterFallback(expected, detail);
}

void AppDictationRecoveryBinding::abandonRecoveryAttempts() {
  if (recovery_ == nullptr) return;
  // Durability's own purge is the one place that moves the recovery epoch and stops the retry timer, so an
  // upload already on its way cannot write back, as emergency audio, what the purge is removing; it takes the
  // emergency audio as well.
  recovery_->purgeDurableDictationRecoveryForSecureInput();
  recovery_->durableDeliveryClaimedSessionID.reset();
}

void AppDictationRecoveryBinding::clearDictationSegments() {
  if (recovery_ != nullptr) recovery_->dictationSegments.clear();
}

bool AppDictationRecoveryBinding::currentTurnDeliveryDiscardPending() const {
  if (recovery_ == nullptr) return false;
  return recovery_->currentTurnDeliveryDiscardPending();
}

void AppDictationRecoveryBinding::discardDurableDeliveryAfterCurrentTurn(const std::string& reason) {
  if (recovery_ == nullptr) return;
  (void)recovery_->discardDurableDeliveryAfterCurrentTurn(reason);
}

}  // namespace roridud
