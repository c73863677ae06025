#pragma once

#include <optional>
#include <string>

#include "dictation/DictationPrivacyBoundary.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"

namespace roridud {

class DictationAudioEngine;
class DictationController;
class PrivacyBoundaryController;
class SecureInputPrivacyBoundary;
class SecureInputProbe;

// Joins fn-key dictation and the privacy boundary, each of which sees the other through an interface of its own:
// what dictation asks of the boundary goes to the boundary controller and the secure-input boundary; what the
// boundary asks of dictation goes to the dictation controller and the voice engine it drives.
// Threading: main executor, like both sides.
class DictationPrivacyBinding final : public DictationPrivacyBoundary, public DictationPrivacyParticipant {
 public:
  DictationPrivacyBinding(PrivacyBoundaryController& boundary, SecureInputPrivacyBoundary& secureInput,
                          const SecureInputProbe& probe, DictationAudioEngine& engine);

  // The dictation is built with this binding as its privacy boundary, then given back here; it must outlive the
  // binding or be unset first.
  void setDictation(DictationController* dictation) { dictation_ = dictation; }

  // What dictation asks of the boundary.
  [[nodiscard]] bool systemSleepCaptureBlocked() const override;
  [[nodiscard]] bool screenLockCaptureBlocked() const override;
  [[nodiscard]] bool secureInputCaptureBlocked() const override;
  [[nodiscard]] bool secureEventInputEnabled() const override;
  void activateSecureInputPrivacyBoundary() override;
  void handlePrivacyBoundary(SessionArbiter::PrivacyReason reason) override;
  void cancelCaptureAndTurnForPrivacyBoundary(const std::string& reason) override;
  void rejectPendingManualCaptureForPrivacy(const Uuid& requestID, TurnMode mode) override;
  void soundRecordingInterruptionAlarm() override;
  void discardPreviousTurnArtifacts(const std::string& reason, bool resetStatus) override;

  // What the boundary asks of dictation.
  void dispatchPrivacyBoundary(PrivacyReason reason) override;
  void resetFnGesture() override;
  void dropCapturePrivacyPermit() override;
  void cancelPendingManualCapturePreparation(const std::string& detail) override;
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  void settleActiveSessionTurnAborted(bool notifyArbiter) override;
  void clearCaptureForPrivacy() override;
  void cancelCaptureAudioBuffer() override;
  [[nodiscard]] VoiceCaptureMode captureMode() const override;
  [[nodiscard]] std::optional<Uuid> pendingManualCaptureID() const override;
  void clearPendingManualCapture() override;
  [[nodiscard]] bool hasPendingDictation() const override;
  void abortFailedSessionEffect(TurnMode mode) override;
  void cancelCapturePreparation() override;
  void stopCaptureForBoundary() override;

 private:
  PrivacyBoundaryController& boundary_;
  SecureInputPrivacyBoundary& secureInput_;
  const SecureInputProbe& probe_;
  DictationAudioEngine& engine_;
  DictationController* dictation_ = nullptr;
};

}  // namespace roridud
