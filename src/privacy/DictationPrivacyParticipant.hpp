#pragma once

#include <optional>
#include <string>

#include "audio/VoiceCaptureMode.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnMode.hpp"
#include "gateway/TurnReference.hpp"
#include "privacy/PrivacyReason.hpp"

namespace roridud {

// What the privacy boundary controller needs of fn-key dictation: its session arbiter, its turn and capture
// state, its fn gesture and the voice engine it drives. The dictation controller implements it.
// Threading: every method is called on the main executor.
class DictationPrivacyParticipant {
 public:
  DictationPrivacyParticipant() = default;
  DictationPrivacyParticipant(const DictationPrivacyParticipant&) = delete;
  DictationPrivacyParticipant& operator=(const DictationPrivacyParticipant&) = delete;
  virtual ~DictationPrivacyParticipant() = default;

  // Hands the boundary to the session arbiter. A busy arbiter answers with its cancelTurnForPrivacy effect,
  // which the dictation carries out by calling PrivacyBoundaryController::cancelCaptureAndTurnForPrivacyBoundary,
  // at once or, while it is draining its event queue, after the effect it is performing.
  virtual void dispatchPrivacyBoundary(PrivacyReason reason) = 0;
  // The fn gesture policy back to idle, with no active gesture and no gesture permit.
  virtual void resetFnGesture() = 0;
  // Forgets the running capture's permit, so every later capture effect under it is refused.
  virtual void dropCapturePrivacyPermit() = 0;
  // Cancels a pending manual capture preparation of any kind, `detail` shown as its reason.
  virtual void cancelPendingManualCapturePreparation(const std::string& detail) = 0;
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // Settles the active turn as aborted, with no preserved capture-buffer generation.
  virtual void settleActiveSessionTurnAborted(bool notifyArbiter) = 0;
  // Without a turn: stops the capture limit, start and fallback timers, drops the pending dictation, sets the
  // capture mode to none and clears forwarding, the sent "turn.start" and the utterance.
  virtual void clearCaptureForPrivacy() = 0;
  // Cancels the capture audio buffer for the current capture audio generation and forgets that generation.
  virtual void cancelCaptureAudioBuffer() = 0;
  [[nodiscard]] virtual VoiceCaptureMode captureMode() const = 0;
  [[nodiscard]] virtual std::optional<Uuid> pendingManualCaptureID() const = 0;
  // Drops the pending manual capture and its preparation hint timer.
  virtual void clearPendingManualCapture() = 0;
  [[nodiscard]] virtual bool hasPendingDictation() const = 0;
  // Ends a session effect that failed before it had a turn.
  virtual void abortFailedSessionEffect(TurnMode mode) = 0;
  // The voice engine cancels a capture start being prepared.
  virtual void cancelCapturePreparation() = 0;
  // The capture permit dropped, the ingress revoked, the microphone stopped at once, no capture mode.
  virtual void stopCaptureForBoundary() = 0;
};

}  // namespace roridud
