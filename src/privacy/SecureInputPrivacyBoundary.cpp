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
  monitor_.startRepeating(kMonitorInterval, [this] { tick(); });
}

void SecureInputPrivacyBoundary::tick() {
  const bool enabled = deps_.secureInput.isSecureEventInputEnabled();
  const double uptimeSeconds = std::chrono::duration<double>(deps_.clock.uptime()).count();
  switch (deps_.debounce.observe(enabled, uptimeSeconds)) {
    case SecureInputActivationDebounce::Observation::inactive: clearSecureInputPrivacyBoundaryIfPossible(); break;
    case SecureInputActivationDebounce::Observation::pending: break;
    case SecureInputActivationDebounce::Observation::confirmed: activateSecureInputPrivacyBoundary(); break;
  }
}

bool SecureInputPrivacyBoundary::coordinatorEntirelyQuiet() const {
  if (dictation_ != nullptr && (dictation_->captureMode() != VoiceCaptureMode::none ||
                                dictation_->activeSessionTurn() || dictation_->hasPendingDictation())) {
    return false;
  }
  if (deps_.services.hasPendingQuestionAnswerTurn()) return false;
  return !deps_.recovery.holdsDurableMaterial();
}

void SecureInputPrivacyBoundary::activateSecureInputPrivacyBoundary() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (boundary.secureInputCaptureBlocked()) return;
  const bool purge = !coordinatorEntirelyQuiet();
  boundary.setSecureInputCaptureBlocked(true);
  boundary.handlePrivacyBoundary(PrivacyReason::secureInput);
  if (purge) (void)purgeDurableDictationRecoveryForSecureInput();
  deps_.interfaceState.set(AppState::error, std::string(kActivatedDetail));
}

void SecureInputPrivacyBoundary::clearSecureInputPrivacyBoundaryIfPossible() {
  PrivacyBoundaryController& boundary = deps_.boundary;
  if (!boundary.secureInputCaptureBlocked() || deps_.secureInput.isSecureEventInputEnabled()) return;
  boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::secureInput);
  if (!boundary.anyCaptureBlocked()) deps_.interfaceState.set(AppState::idle, std::string(kClearedDetail));
}

bool SecureInputPrivacyBoundary::purgeDurableDictationRecoveryForSecureInput() {
  return deps_.recovery.purgeDurableDictationRecoveryForSecureInput();
}

bool SecureInputPrivacyBoundary::discardPreviousTurnArtifacts(std::string_view reason, bool resetStatus) {
  const bool finished = deps_.recovery.discardPreviousTurnArtifacts(std::string(reason));
  if (resetStatus && deps_.interfaceState.state() == AppState::error &&
      (dictation_ == nullptr || dictation_->captureMode() == VoiceCaptureMode::none)) {
    deps_.interfaceState.set(AppState::idle, std::nullopt);
  }
  return finished;
}

}  // namespace roridud
