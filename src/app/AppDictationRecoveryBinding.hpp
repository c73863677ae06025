#pragma once

#include "dictation/DictationRecoveryNeighbour.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"

namespace roridud {

class Clock;
class DictationDelivery;
class DictationCheckpointRecoveryQueue;
struct DictationCheckpointSegment;
class DictationRecoveryCoordinator;

// Joins the long dictation's durable side to its two askers: what fn-key dictation asks of it (the quarantine,
// the finished segments, the resets at a start, a commit and a settlement, the 300-second checkpoint, the final
// wait's queue operations, and the delivery of a final transcript through `DictationDelivery`) and what the
// secure-input purge resets.
// Built before the coordinator, which needs the dictation that needs this binding: until the coordinator is set
// (and once it is unset at teardown) every answer is the "no recovery" default.
// Threading: main executor only, like the coordinator.
class AppDictationRecoveryBinding final : public DictationRecoveryNeighbour, public DictationRecoveryPrivacyParticipant {
 public:
  explicit AppDictationRecoveryBinding(Clock& clock) : clock_(clock) {}

  void setRecovery(DictationRecoveryCoordinator* recovery) { recovery_ = recovery; }
  void setDelivery(DictationDelivery* delivery) { delivery_ = delivery; }

  // Dictation.
  [[nodiscard]] bool cleanupQuarantined() const override;
  [[nodiscard]] std::optional<std::string> lastCompleteSegmentText() const override;
  [[nodiscard]] std::optional<std::string> lastDictationSegmentText() const override;
  bool dropStaleDictationSegments() override;
  void resetForNewDictation() override;
  void recordDurableFinalCommit(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) override;
  void clearForSettledDictationTurn() override;
  void checkpointDictationSegment() override;
  [[nodiscard]] bool usable() const override;
  [[nodiscard]] bool hasSegments() const override;
  [[nodiscard]] bool continuationArmed() const override;
  [[nodiscard]] bool finalRequested() const override;
  bool appendCaptureSalvage(ByteView pcm16, const std::string& appName) override;
  FinalTailPlacement appendFinalTail(ByteView pcm16, std::uint64_t committedAtNanoseconds,
                                      VoiceTurnCommitLane lane) override;
  [[nodiscard]] bool earlierSegmentIncomplete(const Uuid& segmentID) const override;
  void claimExternalAttempt(const Uuid& segmentID) override;
  void maybeDeliverDurableDictationAssembly() override;
  void scheduleDictationRecoveryRetry() override;
  void noteStreamConnected() override;
  [[nodiscard]] std::optional<std::string> contextTailBefore(const Uuid& segmentID) const override;
  void deliverDictation(const TurnFinalResult& result, const std::optional<TurnReference>& uploadedFor) override;
  void failDictationTurnAfterFallback(const TurnReference& expected, const std::string& detail) override;

  // The secure-input boundary: durability's own purge and clean-up.
  [[nodiscard]] bool holdsDurableMaterial() const override;
  [[nodiscard]] bool secureCleanupBlocked() const override;
  bool purgeDurableDictationRecoveryForSecureInput() override;
  bool discardPreviousTurnArtifacts(const std::string& reason) override;

 private:
  // A checkpoint still being written lands, and is finished, before anything else of the long dictation is
  // asked or changed, so every answer comes in the order the dictation produced its segments.
  void settle() const;
  // The queue when recovery is usable (it exists and its cleanup is not quarantined), else null.
  [[nodiscard]] DictationCheckpointRecoveryQueue* usableQueue() const;
  // The sequence of the queued segment `segmentID`, and whether one before it is incomplete, read under the
  // queue's lock. The segments are looked at in place: copying them would copy their audio, up to 14.4 MB each.
  [[nodiscard]] std::optional<std::int64_t> queuedSegmentSequence(const Uuid& segmentID,
                                                                  bool* earlierIncomplete = nullptr) const;

  Clock& clock_;
  DictationRecoveryCoordinator* recovery_ = nullptr;
  DictationDelivery* delivery_ = nullptr;
};

}  // namespace roridud
