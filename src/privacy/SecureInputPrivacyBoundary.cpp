/*
 * Samples the secure-input state, passes each sample through the shared debounce, and raises or
 * lowers the capture block from the answer. Timer and change handler both end in tick(), which
 * decides; paceMonitor() then decides whether the timer is still needed. Raising and lowering
 * first check the controller's block flag, so repeated samples with the same answer change
 * nothing.
 */
#include "privacy/SecureInputPrivacyBoundary.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/async/Clock.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

SecureInputPrivacyBoundary::SecureInputPrivacyBoundary(Dependencies dependencies)
    : deps_(std::move(dependencies)), monitor_(deps_.clock, deps_.main) {}

void SecureInputPrivacyBoundary::startSecureInputMonitor() {
  followingChanges_ = deps_.secureInput.reportsChanges();
  if (!followingChanges_) {
    monitor_.startRepeating(kMonitorInterval, [this] { tick(); });
    return;
  }
  // The handler touches only the weak pointer and the executor; the work itself is posted to the
  // main executor.
  deps_.secureInput.setChangeHandler([weak = weakFactory_.weakPtr(), &main = deps_.main] {
    main.post(weak.bind([](SecureInputPrivacyBoundary& self) {
      // A task posted before the monitor was stopped may run after it, and must not restart the
      // timer.
      if (!self.followingChanges_) return;
      self.tick();
      self.paceMonitor();
    }));
  });
  // Takes in the state that already holds at the start, without waiting for a first change.
  tick();
  paceMonitor();
}

void SecureInputPrivacyBoundary::stopSecureInputMonitor() {
  if (followingChanges_) deps_.secureInput.setChangeHandler(nullptr);
  followingChanges_ = false;
  monitor_.stop();
}

// One change report is not enough to confirm an activation, so the timer supplies further samples
// while input is secure. The isRunning() test matters because the timer's own callback comes
// through here and would otherwise restart the interval at each tick.
void SecureInputPrivacyBoundary::paceMonitor() {
  const bool needed = deps_.secureInput.isSecureEventInputEnabled() || deps_.boundary.secureInputCaptureBlocked();
  if (!needed) {
    monitor_.stop();
  } else if (!monitor_.isRunning()) {
    monitor_.startRepeating(kMonitorInterval, [this] {
      tick();
      paceMonitor();
    });
  }
}

void SecureInputPrivacyBoundary::tick() {
  const bool enabled = deps_.secureInput.isSecureEventInputEnabled();
  const double uptimeSeconds = std::chrono::duration<double>(deps_.clock.uptime()).count();
  switch (deps_.debounce.observe(enabled, uptimeSeconds)) {
    case SecureInputActivationDebounce::Observation::inactive: clearSecureInputPrivacyBoundaryIfPossible(); break;
    // Too early to decide: the boundary stays as it is, raised or lowered.
    case SecureInputActivationDebounce::Observation::pending: break;
    case SecureInputActivationDebounce::Observation::confirmed: activateSecureInputPrivacyBoundary(); break;
  }
}

bool SecureInputPrivacyBoundary::coordinatorEntirelyQuiet() const {
  if (dictation_ != nullptr && (dictation_->captureMode() != VoiceCaptureMode::none ||
                                dictation_->activeSessionTurn() || dictation_->hasPendingDictation())) {
    return false;
  }
  return !deps_.recovery.holdsDurableMaterial();
}

void SecureInputPrivacyBoundary::activateSecureInputPrivacyBoundary() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (boundary.secureInputCaptureBlocked()) return;
  // Sampled before the block is set and the boundary handled, so it reflects the work under way at
  // that moment.
  const bool purge = !coordinatorEntirelyQuiet();
  boundary.setSecureInputCaptureBlocked(true);
  // Raised by a feature on its own path too: the poll must run until the boundary can be lowered.
  if (followingChanges_) paceMonitor();
  boundary.handlePrivacyBoundary(PrivacyReason::secureInput);
  if (purge) (void)purgeDurableDictationRecoveryForSecureInput();
  deps_.interfaceState.set(AppState::error, std::string(kActivatedDetail));
  // Read after set(), so that it identifies the status line just written.
  activatedGeneration_ = deps_.interfaceState.stateGeneration();
}

void SecureInputPrivacyBoundary::clearSecureInputPrivacyBoundaryIfPossible() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (!boundary.secureInputCaptureBlocked() || deps_.secureInput.isSecureEventInputEnabled()) return;
  boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::secureInput);
  // An empty generation equals no number, so without a recorded activation the cleared message is
  // not shown.
  const bool stillShown = activatedGeneration_ == deps_.interfaceState.stateGeneration();
  activatedGeneration_.reset();
  // Another reason may still block capture; the status then does not claim that standby is back.
  if (!boundary.anyCaptureBlocked() && stillShown) {
    deps_.interfaceState.set(AppState::idle, std::string(kClearedDetail));
  }
}

bool SecureInputPrivacyBoundary::purgeDurableDictationRecoveryForSecureInput() {
  return deps_.recovery.purgeDurableDictationRecoveryForSecureInput();
}

bool SecureInputPrivacyBoundary::discardPreviousTurnArtifacts(std::string_view reason, bool resetStatus) {
  const bool finished = deps_.recovery.discardPreviousTurnArtifacts(std::string(reason));
  // An error shown during a running capture is left alone. The return value is the recovery's
  // answer and does not depend on this reset.
  if (resetStatus && deps_.interfaceState.state() == AppState::error &&
      (dictation_ == nullptr || dictation_->captureMode() == VoiceCaptureMode::none)) {
    deps_.interfaceState.set(AppState::idle, std::nullopt);
  }
  return finished;
}

}  // namespace roridud
