#include "app/AppDictationRecoveryBinding.hpp"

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

void AppDictationRecoveryBinding::abandonRecoveryAttempts() {
  if (recovery_ == nullptr) return;
  recovery_->durableFinalDeliveryResult.reset();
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
