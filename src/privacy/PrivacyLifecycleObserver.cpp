#include "privacy/PrivacyLifecycleObserver.hpp"

#include <string>

#include "foundation/PrivacyEffectFence.hpp"
#include "platform/LoginSessionSource.hpp"
#include "platform/PermissionPort.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

LocalLoginSessionPrivacyState PrivacyLifecycleObserver::initializePrivacyLifecycle() {
  deps_.boundary.setScreenLockCaptureBlocked(true);
  observePrivacyLifecycle();
  const LocalLoginSessionPrivacyState state = LocalLoginSessionPrivacyProbe::current(deps_.sessions);
  if (state == LocalLoginSessionPrivacyState::available) {
    deps_.boundary.setScreenLockCaptureBlocked(false);
  } else {
    deps_.boundary.privacyEffectFence().revoke();
  }
  return state;
}

void PrivacyLifecycleObserver::observePrivacyLifecycle() {
  const WeakPtr<PrivacyLifecycleObserver> weak = weakFactory_.weakPtr();
  LoginSessionSource::Handlers handlers;
  handlers.willSleep = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.handlePrivacyBoundary(PrivacyReason::systemSleep);
  });
  handlers.sessionDidResignActive = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
  });
  handlers.didWake = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::systemSleep);
  });
  handlers.sessionDidBecomeActive = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::screenLocked);
  });
  // Unreachable session manager: the launch probe reads indeterminate too, so capture stays blocked.
  (void)deps_.sessions.observe(std::move(handlers));
}

bool PrivacyLifecycleObserver::captureActiveOrPreparing() const {
  if (dictation_ != nullptr &&
      (dictation_->captureMode() != VoiceCaptureMode::none || dictation_->pendingManualCaptureID())) {
    return true;
  }
  const BoundedSessionPrivacyBridges& bounded = deps_.bounded;
  return bounded.hasBoundedConversationTurn() || bounded.boundedRecordingSessionID() ||
         bounded.boundedRecordingOwnsMicrophone() || bounded.boundedRecordingStartInFlight();
}

void PrivacyLifecycleObserver::enforcePermissionPrivacyBoundary() {
  if (!captureActiveOrPreparing()) return;
  if (deps_.permission.audioCaptureAuthorizationStatus() == AudioCaptureAuthorizationStatus::authorized) return;
  deps_.boundary.handlePrivacyBoundary(PrivacyReason::permissionRevoked);
  deps_.interfaceState.set(AppState::error, std::string(kPermissionRevokedDetail));
  deps_.interfaceState.scheduleIdle(kPermissionStatusSeconds);
}

}  // namespace roridud
