/*
 * Forwards calls both ways between dictation and the privacy boundary, keeping no state beyond its
 * references and the dictation pointer. Calls from dictation go straight to objects held by
 * reference. Calls from the boundary mostly go through `dictation_`, which is null until
 * `setDictation` is called, so each of those checks it first and otherwise does nothing or reports
 * an idle dictation. The two directions can nest: a boundary dispatched to dictation may come back
 * through this binding as a request to cancel the turn.
 */
#include "privacy/DictationPrivacyBinding.hpp"

#include "dictation/DictationAudioEngine.hpp"
#include "dictation/DictationController.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"

namespace roridud {

// Stores references only, so all four objects must outlive the binding. `dictation_` stays null
// here because the dictation itself needs this binding to be built.
DictationPrivacyBinding::DictationPrivacyBinding(PrivacyBoundaryController& boundary,
                                                 SecureInputPrivacyBoundary& secureInput, const SecureInputProbe& probe,
                                                 DictationAudioEngine& engine)
    : boundary_(boundary), secureInput_(secureInput), probe_(probe), engine_(engine) {}

bool DictationPrivacyBinding::systemSleepCaptureBlocked() const { return boundary_.systemSleepCaptureBlocked(); }
bool DictationPrivacyBinding::screenLockCaptureBlocked() const { return boundary_.screenLockCaptureBlocked(); }
bool DictationPrivacyBinding::secureInputCaptureBlocked() const { return boundary_.secureInputCaptureBlocked(); }
// Asks the probe for the state at this moment, whereas `secureInputCaptureBlocked` reports what
// the boundary controller holds; the two can differ.
bool DictationPrivacyBinding::secureEventInputEnabled() const { return probe_.isSecureEventInputEnabled(); }
void DictationPrivacyBinding::activateSecureInputPrivacyBoundary() { secureInput_.activateSecureInputPrivacyBoundary(); }
void DictationPrivacyBinding::handlePrivacyBoundary(SessionArbiter::PrivacyReason reason) {
  boundary_.handlePrivacyBoundary(reason);
}
void DictationPrivacyBinding::cancelCaptureAndTurnForPrivacyBoundary(const std::string& reason) {
  boundary_.cancelCaptureAndTurnForPrivacyBoundary(reason);
}
void DictationPrivacyBinding::rejectPendingManualCaptureForPrivacy(const Uuid& requestID, TurnMode mode) {
  boundary_.rejectPendingManualCaptureForPrivacy(requestID, mode);
}
void DictationPrivacyBinding::soundRecordingInterruptionAlarm() { boundary_.soundRecordingInterruptionAlarm(); }
void DictationPrivacyBinding::discardPreviousTurnArtifacts(const std::string& reason, bool resetStatus) {
  secureInput_.discardPreviousTurnArtifacts(reason, resetStatus);
}

// The arbiter may act on this event before the call returns and re-enter the binding through
// `cancelCaptureAndTurnForPrivacyBoundary`, so a caller must not assume that its turn state is
// unchanged afterwards.
void DictationPrivacyBinding::dispatchPrivacyBoundary(PrivacyReason reason) {
  if (dictation_ != nullptr) dictation_->dispatchSession(SessionArbiter::Event::privacyBoundary(reason));
}
void DictationPrivacyBinding::resetFnGesture() {
  if (dictation_ != nullptr) dictation_->resetFnGesture();
}
// The dictation keeps the permit private and forgets it when the boundary stops its capture a few steps later;
// meanwhile the fence, revoked before this is asked, refuses it already.
void DictationPrivacyBinding::dropCapturePrivacyPermit() {}
void DictationPrivacyBinding::cancelPendingManualCapturePreparation(const std::string& detail) {
  // The nullopt names no particular preparation, so whichever one is pending is cancelled. The
  // result is dropped because the interface has no way to report it.
  if (dictation_ != nullptr) (void)dictation_->cancelPendingManualCapturePreparation(std::nullopt, detail);
}
std::optional<TurnReference> DictationPrivacyBinding::activeSessionTurn() const {
  return dictation_ != nullptr ? dictation_->activeSessionTurn() : std::nullopt;
}
void DictationPrivacyBinding::settleActiveSessionTurnAborted(bool notifyArbiter) {
  if (dictation_ == nullptr) return;
  // With no active turn there is nothing to settle, so a repeated call after the turn has ended is
  // harmless. The trailing nullopt says that no capture-buffer generation is preserved.
  if (const auto turn = dictation_->activeSessionTurn()) {
    (void)dictation_->settleSessionTurn(*turn, DictationController::Outcome::aborted, notifyArbiter, std::nullopt);
  }
}
void DictationPrivacyBinding::clearCaptureForPrivacy() {
  if (dictation_ != nullptr) dictation_->clearCaptureForPrivacy();
}
void DictationPrivacyBinding::cancelCaptureAudioBuffer() {
  if (dictation_ != nullptr) dictation_->cancelCaptureAudioBuffer();
}
VoiceCaptureMode DictationPrivacyBinding::captureMode() const {
  // Without a dictation no capture can be running through it, hence `none`.
  return dictation_ != nullptr ? dictation_->captureMode() : VoiceCaptureMode::none;
}
std::optional<Uuid> DictationPrivacyBinding::pendingManualCaptureID() const {
  // The capture is tested before its id is read, since dereferencing an empty one would be
  // undefined.
  if (dictation_ == nullptr || !dictation_->pendingManualCapture()) return std::nullopt;
  return dictation_->pendingManualCapture()->id;
}
void DictationPrivacyBinding::clearPendingManualCapture() {
  if (dictation_ != nullptr) dictation_->clearPendingManualCapture();
}
bool DictationPrivacyBinding::hasPendingDictation() const {
  return dictation_ != nullptr && dictation_->pendingDictation.has_value();
}
void DictationPrivacyBinding::abortFailedSessionEffect(TurnMode mode) {
  if (dictation_ != nullptr) dictation_->abortFailedSessionEffect(mode);
}
// Goes to the engine directly, so unlike its neighbours it takes effect even while no dictation is
// set.
void DictationPrivacyBinding::cancelCapturePreparation() { (void)engine_.cancelCapturePreparation(); }
void DictationPrivacyBinding::stopCaptureForBoundary() {
  if (dictation_ != nullptr) dictation_->stopCaptureForBoundary();
}

}  // namespace roridud
