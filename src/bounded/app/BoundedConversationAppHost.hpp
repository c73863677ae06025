#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "bounded/app/BoundedSessionFenceState.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "gateway/TurnReference.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// What a bounded conversation needs of the application around it: the voice turn that started it, the privacy
// fence and capture blocks, dictation's capture fields and gateway turn, the audio engine, capture buffer and PCM
// ingress, speech output and the interface. The application answers from its own state; tests from a scripted one.
// Threading: main executor only; every completion is called there, once.
class BoundedConversationAppHost {
 public:
  using FenceState = BoundedSessionFenceState;
  enum class EngineStart { started, adoptedExisting, failed };
  // The captured audio of a committed turn: all of it, and what the stream has not been sent yet.
  struct CapturedAudio {
    Bytes pcm16;
    Bytes unforwardedPCM16;
  };

  virtual ~BoundedConversationAppHost() = default;

  // The voice turn and dictation's turn fields.
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  [[nodiscard]] virtual std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const = 0;
  [[nodiscard]] virtual std::optional<TurnReference> pendingDictationTurn() const = 0;
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const = 0;
  [[nodiscard]] virtual bool configurationLoaded() const = 0;
  [[nodiscard]] virtual bool manualCapturePending() const = 0;
  [[nodiscard]] virtual bool captureModeIsDictation() const = 0;
  // Cancels the ledger's turn, then settles `turn` (the session arbiter told); its answer. Delivered keeps the
  // capture buffer generation given.
  virtual bool settleTurnDelivered(const TurnReference& turn, std::optional<std::uint64_t> preservingGeneration) = 0;
  virtual bool settleTurnAborted(const TurnReference& turn) = 0;
  // `turn` becomes the active gateway turn under `permit`: a fresh ledger snapshot, the turn and permit, dictation
  // capture mode, an empty utterance with nothing forwarded, this application as the target's name; the gateway
  // warmed, the stream opened, "turn.start" sent and the capture limit armed.
  virtual void beginBoundedGatewayTurn(const TurnReference& turn, PrivacyEffectPermit permit) = 0;
  // No capture mode; the capture-limit and dictation start timers stopped.
  virtual void endCaptureMode() = 0;
  // Closes the capture buffer's generation and answers its audio (nothing: it was not the active one).
  virtual std::optional<CapturedAudio> finishCapturedAudio() = 0;
  // The committed audio of `turn` goes to the gateway: the unsent tail, the pending dictation on the intent lane,
  // "turn.commit" and the final-wait timer, or the whole-utterance upload when the stream cannot take it.
  virtual void handOffCommittedAudio(CapturedAudio audio, const TurnReference& turn,
                                     std::uint64_t committedAtNanoseconds) = 0;
  // Clears forwarding and the stream-start flag and empties the utterance.
  virtual void clearDictationUtterance() = 0;
  virtual void clearForwarding() = 0;

  // Privacy.
  [[nodiscard]] virtual FenceState privacyFence() const = 0;
  // Sleep, a locked screen or secure input (the system's secure keyboard input included).
  [[nodiscard]] virtual bool captureBlocked() const = 0;
  // The boundary a start refused under a block closes the session with (microphone permission when none is set).
  [[nodiscard]] virtual BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const = 0;

  // The capture buffer generation dictation forwards, the capture permit, the buffer and the ingress.
  [[nodiscard]] virtual std::optional<std::uint64_t> captureAudioGeneration() const = 0;
  virtual void setCaptureAudioGeneration(std::optional<std::uint64_t> generation) = 0;
  virtual void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) = 0;
  virtual std::uint64_t beginCaptureBuffer() = 0;
  virtual void cancelCaptureBuffer(std::uint64_t generation) = 0;
  virtual bool authorizeIngress(std::uint64_t bufferGeneration, PrivacyEffectPermit permit) = 0;
  virtual void revokeIngress() = 0;

  // The audio engine. A stop answers whether the capture was proven stopped and drained.
  [[nodiscard]] virtual bool engineCapturing() const = 0;
  virtual void startEngineCapture(std::function<void(EngineStart)> completion) = 0;
  virtual void cancelCapturePreparation() = 0;
  virtual void adoptCaptureForNewTurn() = 0;
  virtual void stopEngineCapture(std::function<void(bool complete)> completion) = 0;

  // Speech: suspends output for capture and answers the proven mute (nothing: not proven); releases the delegated
  // agent-voice item being spoken back to its queue; resumes speech output only, or both audio surfaces; stops
  // playback for a barge-in and answers the instant it was proven silent.
  virtual void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) = 0;
  virtual void releaseDelegatedVoiceItem() = 0;
  virtual void resumeSpeechOutput() = 0;
  virtual void resumeAudioSurfaces() = 0;
  virtual void stopPlaybackForBargeIn(std::function<void(std::optional<std::uint64_t>)> completion) = 0;

  // The voice turn in progress cancelled; the fn gesture back to idle with no active gesture.
  virtual void cancelPendingUnifiedVoiceTurn() = 0;
  virtual void resetFnGesture() = 0;
  virtual void revokeActiveSemanticResponse() = 0;

  [[nodiscard]] virtual std::uint64_t uptimeNanoseconds() const = 0;
  // Runs `job` on main after `delay` (a wait that ends early still counts).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> job) = 0;

  // The interface.
  virtual void setStatus(AppState state, std::string_view detail) = 0;
  virtual void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) = 0;
  virtual void dismissPrivacyPill() = 0;
  virtual void log(std::string_view line) = 0;
  // The observer's product events; empty outside the observer modes.
  [[nodiscard]] virtual const SignedAppObserverV2ProductEvents& productEvents() const = 0;
  virtual void reevaluateMemoryReviewSurface() = 0;
  // The voice turn's transcript, kept on the result slip with `line`, while its session request is decided.
  virtual void showResultSlip(std::string_view /*line*/) {}
  // The session started, or one of its turns completed (its reply ended and the next capture was asked for).
  virtual void noteSessionTurnCompleted() {}
};

}  // namespace roridud
