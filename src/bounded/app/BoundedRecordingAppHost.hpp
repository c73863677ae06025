#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/CaptureGenerationReceipt.hpp"
#include "base/Bytes.hpp"
#include "bounded/app/BoundedSessionFenceState.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "gateway/TurnReference.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// What a bounded recording needs of the application around it: the voice turn that asked for it, the privacy
// fence and capture blocks, the dictation capture fields it shares, the audio engine, capture buffer and PCM
// ingress, speech output, the interface and the privacy pill. The application answers from its own state; tests
// answer from a scripted one.
// Threading: main executor only; every completion is called there, once.
class BoundedRecordingAppHost {
 public:
  using FenceState = BoundedSessionFenceState;
  enum class EngineStart { started, adoptedExisting, failed };
  enum class StopReadiness { complete, incompleteRecovery };
  struct StopReceipt {
    StopReadiness readiness = StopReadiness::incompleteRecovery;
    CaptureGenerationReceipt retiredCaptureReceipt;
    std::optional<std::uint64_t> stoppedAndDrainedAtMonotonicNanoseconds;
  };
  struct Rotation {
    Bytes completedPCM16;
    std::uint64_t nextGeneration = 0;
  };

  virtual ~BoundedRecordingAppHost() = default;

  // The voice turn.
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  [[nodiscard]] virtual std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const = 0;
  [[nodiscard]] virtual std::optional<TurnReference> pendingDictationTurn() const = 0;
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const = 0;
  // Cancels the ledger's turn and settles the source turn as delivered (the session arbiter told); its answer.
  virtual bool settleSourceTurnDelivered(const TurnReference& turn) = 0;
  // Settles the source turn of a start that failed as aborted.
  virtual void settleSourceTurnAborted(const TurnReference& turn) = 0;

  // Privacy: the fence (read under its lock), and whether sleep, a locked screen or secure input blocks capture
  // (the system's secure keyboard input included).
  [[nodiscard]] virtual FenceState privacyFence() const = 0;
  [[nodiscard]] virtual bool captureBlocked() const = 0;
  // The boundary a start refused under a block closes the session with (microphone permission when none is set).
  [[nodiscard]] virtual BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const = 0;

  // What else may own the microphone: a dictation capture buffer generation, a pending manual capture, a capture
  // mode other than none, a bounded conversation that is not idle or holds a turn.
  [[nodiscard]] virtual bool microphoneOwnedElsewhere() const = 0;
  [[nodiscard]] virtual bool conversationIdleWithoutTurn() const = 0;

  // Dictation's capture fields the recording shares.
  [[nodiscard]] virtual std::optional<std::uint64_t> captureAudioGeneration() const = 0;
  virtual void setCaptureAudioGeneration(std::optional<std::uint64_t> generation) = 0;
  virtual void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) = 0;
  // Clears forwarding and the stream-start flag and empties the utterance.
  virtual void clearDictationUtterance() = 0;

  // The audio engine.
  [[nodiscard]] virtual bool engineCapturing() const = 0;
  [[nodiscard]] virtual CaptureGenerationReceipt engineReceipt() const = 0;
  virtual void startEngineCapture(std::function<void(EngineStart)> completion) = 0;
  virtual void cancelCapturePreparation() = 0;
  virtual void stopEngineCapture(std::optional<CaptureGenerationReceipt> expectedOwner,
                                 std::function<void(StopReceipt)> completion) = 0;
  // Hands the running capture to a new owner; `beforeFlush` runs inside with the new receipt.
  virtual std::optional<CaptureGenerationReceipt> adoptCaptureForCheckpoint(
      const std::function<bool(CaptureGenerationReceipt)>& beforeFlush) = 0;

  // The capture buffer and the PCM ingress queue.
  virtual std::uint64_t beginCaptureBuffer() = 0;
  virtual std::optional<Rotation> rotateCaptureBuffer(std::uint64_t generation) = 0;
  virtual std::optional<Bytes> finishCaptureBuffer(std::uint64_t generation) = 0;
  virtual void cancelCaptureBuffer(std::optional<std::uint64_t> generation) = 0;
  virtual bool authorizeIngress(CaptureGenerationReceipt receipt, std::optional<std::uint64_t> bufferGeneration,
                                PrivacyEffectPermit permit) = 0;
  virtual void revokeIngress() = 0;

  // Speech: suspends output for capture and answers when playback was proven muted (nothing: not proven);
  // releases the delegated agent-voice item being spoken back to its queue; resumes both surfaces.
  virtual void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) = 0;
  virtual void releaseDelegatedVoiceItem() = 0;
  virtual void resumeAudioSurfaces() = 0;

  [[nodiscard]] virtual std::optional<std::string> inputDeviceUID() = 0;
  [[nodiscard]] virtual std::uint64_t uptimeNanoseconds() const = 0;

  // The interface.
  virtual void setStatus(AppState state, std::string_view detail) = 0;
  virtual void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) = 0;
  virtual void dismissPrivacyPill() = 0;
  // A recording a failure ended: the pill stays a moment, microphone off and no stop, saying that it was stopped
  // and `why`, instead of going as at any end.
  virtual void showPrivacyPillStopped(const BoundedSessionArbiter::PrivacyPillProjection& last,
                                      std::string_view why) = 0;
  virtual void log(std::string_view line) = 0;
  // The observer's product events; empty outside the observer modes.
  [[nodiscard]] virtual const SignedAppObserverV2ProductEvents& productEvents() const = 0;
  // A line on the finished voice turn's result slip.
  virtual void showResultSlip(std::string_view line) = 0;
  virtual void reevaluateMemoryReviewSurface() = 0;
  // A result that the session went on from was consumed: its start, a checkpoint, its end.
  virtual void noteSessionResultConsumed() {}
};

}  // namespace roridud
