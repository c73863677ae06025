/*
 * Translates login-session, sleep and permission changes into calls on PrivacyBoundaryController.
 * The first session record goes through applyLaunchRecord; later events raise a boundary or ask
 * for a resume. sessionUnavailableShown_ ties the two together: it is set when the status line
 * explains a blocked session and makes sessionCameBack restore the idle title once no block is
 * left.
 */
#include "privacy/PrivacyLifecycleObserver.hpp"

#include <string>

#include "foundation/Log.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/LoginSessionSource.hpp"
#include "platform/PermissionPort.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

void PrivacyLifecycleObserver::log(std::string_view line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    Log::write(std::string(line));
  }
}

// The block is set before observing begins. Set afterwards, it would undo the release if the
// source reported an available session at once.
void PrivacyLifecycleObserver::initializePrivacyLifecycle() {
  deps_.boundary.setScreenLockCaptureBlocked(true);
  observePrivacyLifecycle();
}

void PrivacyLifecycleObserver::applyLaunchRecord(const std::optional<LoginSessionRecord>& record) {
  const LocalLoginSessionPrivacyState state = LocalLoginSessionPrivacyProbe::forThisUser(record);
  launchState_ = state;
  if (state == LocalLoginSessionPrivacyState::available) {
    deps_.boundary.launchFoundSessionAvailable();
    // Until this answer a press is refused at the privacy boundary without a word: say when that time is over.
    log("登录会话已确认");
  } else {
    // The block from initializePrivacyLifecycle still stands; closing the fence also refuses
    // effects that check only their permit. The resume in sessionCameBack opens it again.
    deps_.boundary.privacyEffectFence().revoke();
    // Without this a key press would do nothing while the tray says "就绪".
    if (state == LocalLoginSessionPrivacyState::indeterminate) {
      tellSessionUnavailable("无法读取登录会话（logind 不可达或会话不存在）；听写保持关闭，直到会话可确认",
                             kSessionUnreachableDetail);
    } else {
      tellSessionUnavailable("登录会话不在前台、已锁定或不属于本用户；听写保持关闭，直到会话回到前台",
                             kSessionNotInFrontDetail);
    }
  }
  // Called last, so the listener finds launchState_, the block and the status line already
  // settled.
  if (launchRecordApplied_) launchRecordApplied_();
}

void PrivacyLifecycleObserver::tellSessionUnavailable(std::string_view line, std::string_view detail) {
  log(line);
  deps_.interfaceState.set(AppState::error, std::string(detail));
  sessionUnavailableShown_ = true;
}

void PrivacyLifecycleObserver::sessionCameBack() {
  deps_.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::screenLocked);
  // The resume may leave or set another block, for example when secure input is on. The
  // explanation and its flag then stay for a later return. After an ordinary lock the flag is
  // false and the status line is left alone.
  if (!sessionUnavailableShown_ || deps_.boundary.anyCaptureBlocked()) return;
  sessionUnavailableShown_ = false;
  log("登录会话已确认；听写恢复可用");
  deps_.interfaceState.set(AppState::idle, std::nullopt);
}

void PrivacyLifecycleObserver::observePrivacyLifecycle() {
  const WeakPtr<PrivacyLifecycleObserver> weak = weakFactory_.weakPtr();
  LoginSessionSource::Handlers handlers;
  handlers.initialRecord = weak.bind([](PrivacyLifecycleObserver& self, const std::optional<LoginSessionRecord>& record) {
    self.applyLaunchRecord(record);
  });
  handlers.willSleep = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.handlePrivacyBoundary(PrivacyReason::systemSleep);
  });
  handlers.sessionDidResignActive = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
  });
  // Waking lifts only the sleep block; a session that also left the front keeps capture blocked
  // until it becomes active.
  handlers.didWake = weak.bind([](PrivacyLifecycleObserver& self) {
    self.deps_.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::systemSleep);
  });
  handlers.sessionDidBecomeActive = weak.bind([](PrivacyLifecycleObserver& self) { self.sessionCameBack(); });
  handlers.sessionUnknown = weak.bind([](PrivacyLifecycleObserver& self) {
    // Unknown is treated as not in front: nothing may record until the session manager answers again.
    self.deps_.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
    // Told after the boundary, which sets the status line itself and would overwrite the
    // explanation.
    self.tellSessionUnavailable("系统总线连接已断开；登录会话状态未知，听写保持关闭，正在重新连接", kSessionLostDetail);
  });
  // Unreachable session manager: the initial record is missing, so capture stays blocked until the adapter
  // reaches it and reports the session.
  deps_.sessions.observe(std::move(handlers));
}

// Preparation counts as well as capture: a pending manual request or a bounded recording still
// starting is enough.
bool PrivacyLifecycleObserver::captureActiveOrPreparing() const {
  if (dictation_ != nullptr &&
      (dictation_->captureMode() != VoiceCaptureMode::none || dictation_->pendingManualCaptureID())) {
    return true;
  }
  const BoundedSessionPrivacyBridges& bounded = deps_.bounded;
  return bounded.hasBoundedConversationTurn() || bounded.boundedRecordingSessionID() ||
         bounded.boundedRecordingOwnsMicrophone() || bounded.boundedRecordingStartInFlight();
}

// Any status other than authorized counts as revoked, but only while a capture is running or being
// prepared.
void PrivacyLifecycleObserver::enforcePermissionPrivacyBoundary() {
  if (!captureActiveOrPreparing()) return;
  if (deps_.permission.audioCaptureAuthorizationStatus() == AudioCaptureAuthorizationStatus::authorized) return;
  deps_.boundary.handlePrivacyBoundary(PrivacyReason::permissionRevoked);
  // The boundary has just set the status to idle or processing, so the error must follow it; it
  // gives way to idle after three seconds.
  deps_.interfaceState.set(AppState::error, std::string(kPermissionRevokedDetail));
  deps_.interfaceState.scheduleIdle(kPermissionStatusSeconds);
}

}  // namespace roridud
