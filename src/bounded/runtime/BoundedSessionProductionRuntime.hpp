#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bounded/core/BoundedSessionArbiterHost.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"

namespace roridud {

// Drives the session reducer for the running application: every operation becomes exactly one event, reduced by
// the runtime's own host as one transaction, whose effects are then applied strictly in order through the
// bindings. Nothing a binding answers is trusted: a receipt must echo its request field for field. The first
// missing or mismatched answer stops the transaction and poisons the runtime for good; a containment pass then
// mutes the transition's playbacks and revokes its microphones again and moves the authority generation on (a
// failed segment persistence seals the recording instead). The runtime sends its own follow-up events: a mute
// receipt after a proven mute, a durable segment after a proven persistence, a persistence failure, and the
// generation revocation of containment.
// Threading: any thread. One transaction runs at a time: an operation that arrives while another is in flight
// (from another thread, or from inside a binding) is refused at once with `transactionInFlight`, never queued,
// and reads answer with the state settled before it. The bindings run on the caller's thread with no lock held.
class BoundedSessionProductionRuntime {
 public:
  using State = BoundedSessionArbiter::State;
  using Transaction = BoundedSessionRuntimeTransaction;

  BoundedSessionProductionRuntime(State initialState, BoundedSessionProductionBindings bindings,
                                  BoundedSessionArbiterClock clock);
  BoundedSessionProductionRuntime(const BoundedSessionProductionRuntime&) = delete;
  BoundedSessionProductionRuntime& operator=(const BoundedSessionProductionRuntime&) = delete;

  Transaction startConversation(const BoundedSessionArbiter::ConversationStartRequest& request);
  Transaction continueConversation(const BoundedSessionArbiter::ConversationTurnRequest& request);
  Transaction commitConversationCapture(const BoundedSessionArbiter::CaptureCommit& commit);
  Transaction completeConversationTurn(const BoundedSessionArbiter::VoiceTurnCompletion& completion);
  Transaction observePlaybackBegan(const BoundedSessionArbiter::PlaybackLease& lease);
  Transaction observePlaybackDrain(const BoundedSessionArbiter::PlaybackDrainReceipt& receipt);
  // Refused with `recordingUnavailable` (before anything else) unless persistence stands under the canonical
  // contract.
  Transaction startRecording(const BoundedSessionArbiter::RecordingStartRequest& request);
  Transaction pauseRecording(const BoundedSessionArbiter::RecordingControl& control);
  Transaction resumeRecording(const BoundedSessionArbiter::RecordingResumeRequest& request);
  Transaction noteRecordingVoiceActivity(const BoundedSessionArbiter::RecordingVoiceActivity& activity);
  Transaction checkpointRecording(const BoundedSessionArbiter::RecordingCheckpointRequest& request);
  Transaction updateRecordingSTTEgress(const BoundedSessionArbiter::SegmentSTTEgressUpdate& update);
  Transaction requestRecordingAnalysis(const BoundedSessionArbiter::RecordingAnalysisRequest& request);
  Transaction stopSession(const BoundedSessionArbiter::SessionControl& control);
  Transaction applyPrivacyBoundary(const BoundedSessionArbiter::PrivacyBoundary& boundary);
  Transaction revokeGeneration(const BoundedSessionArbiter::GenerationRevocation& revocation);
  Transaction changeOwner(const BoundedSessionArbiter::OwnerID& owner, std::uint64_t replacementGeneration);
  Transaction noteProcessRestart(const BoundedSessionArbiter::BootID& boot, std::uint64_t replacementGeneration);
  Transaction tick();

  // The settled state: never one from the middle of a transaction.
  [[nodiscard]] State snapshot();
  [[nodiscard]] std::optional<BoundedSessionArbiter::PrivacyPillProjection> privacyPill();

 private:
  struct EffectProcessingResult {
    std::vector<BoundedSessionArbiter::Effect> appliedEffects;
    std::optional<BoundedSessionRuntimeFailure> failure;
    bool failureContained = false;  // the failing step ended the session itself: no containment pass
  };

  Transaction perform(const BoundedSessionArbiter::Event& event);
  Transaction gatedRecording(const BoundedSessionArbiter::Event& event);
  EffectProcessingResult applyEffects(const std::vector<BoundedSessionArbiter::Effect>& effects,
                                      std::uint64_t authorityGeneration);
  EffectProcessingResult applyThroughBinding(const BoundedSessionArbiter::Effect& effect,
                                             std::uint64_t authorityGeneration);
  EffectProcessingResult applyPlaybackMute(const BoundedSessionArbiter::PlaybackLease& lease,
                                           std::uint64_t authorityGeneration);
  EffectProcessingResult persistRecordingSegment(const BoundedSessionArbiter::RecordingSegment& segment,
                                                 std::uint64_t authorityGeneration);
  std::vector<BoundedSessionArbiter::Effect> sealRecordingPersistenceFailure(
      const BoundedSessionArbiter::RecordingSegment& segment);
  std::vector<BoundedSessionArbiter::Effect> containFailure(const std::vector<BoundedSessionArbiter::Effect>& effects,
                                                            std::uint64_t authorityGeneration);
  Transaction settle(std::vector<BoundedSessionArbiter::Effect> applied,
                     std::optional<BoundedSessionRuntimeFailure> failure);

  BoundedSessionArbiterHost host_;
  const BoundedSessionProductionBindings bindings_;
  std::mutex mutex_;
  bool transactionInFlight_ = false;
  std::optional<std::string> poisonedReasonCode_;
  State lastSettledState_;
};

// Whether a durability proof answers `request` under `contract`, checked in a fixed order.
[[nodiscard]] bool isValidBoundedRecordingDurabilityProof(const BoundedRecordingSegmentDurabilityProof& proof,
                                                          const BoundedRecordingSegmentPersistenceRequest& request,
                                                          const BoundedRecordingPersistenceContract& contract);

}  // namespace roridud
