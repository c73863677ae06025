#pragma once

#include "dictation/DictationRecoveryNeighbour.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"

namespace roridud {

class DictationRecoveryCoordinator;

// Joins the long dictation's durable side to its two askers: what fn-key dictation asks of it (the quarantine,
// the finished segments, the resets at a start, a commit and a settlement, the 300-second checkpoint) and what
// the secure-input purge resets.
// Built before the coordinator, which needs the dictation that needs this binding: until the coordinator is set
// (and once it is unset at teardown) every answer is the "no recovery" default.
// Threading: main executor only, like the coordinator.
class AppDictationRecoveryBinding final : public DictationRecoveryNeighbour, public DictationRecoveryPrivacyParticipant {
 public:
  void setRecovery(DictationRecoveryCoordinator* recovery) { recovery_ = recovery; }

  // Dictation.
  [[nodiscard]] bool cleanupQuarantined() const override;
  [[nodiscard]] std::optional<std::string> lastDictationSegmentText() const override;
  bool dropStaleDictationSegments() override;
  void resetForNewDictation() override;
  void recordDurableFinalCommit(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) override;
  void clearForSettledDictationTurn() override;
  void checkpointDictationSegment() override;

  // The secure-input purge.
  void abandonRecoveryAttempts() override;
  void clearDictationSegments() override;
  [[nodiscard]] bool currentTurnDeliveryDiscardPending() const override;
  void discardDurableDeliveryAfterCurrentTurn(const std::string& reason) override;

 private:
  DictationRecoveryCoordinator* recovery_ = nullptr;
};

}  // namespace roridud
