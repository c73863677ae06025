/*
 * Carries out a privacy boundary, and the resume that follows it, on the main executor. A boundary
 * revokes the fence and the pending work, records a capture block when the reason calls for one,
 * then silences speech and stops dictation and the microphone. The resume lifts at most one block
 * and reopens things only when none is left. Deferred effects ask acceptsPrivacyEffect, which
 * reads the same fence and blocks. Bounded sessions are told through posted tasks holding the
 * controller weakly, so their answers may come after the boundary call has returned.
 */
#include "privacy/PrivacyBoundaryController.hpp"

#include <exception>
#include <string>
#include <utility>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/Log.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "response/model/ResponsePrivacyEpoch.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

constexpr std::string_view kPrivacyBoundaryTranscriptReviewDetail = "隐私边界已撤销转写选择";
constexpr std::string_view kPrivacyBoundaryRotationFailed = "最近结果隐私 epoch 清理未能持久化；内存 authority 已撤销";
constexpr std::string_view kPrivacyBoundaryResumeRotationFailed = "最近结果恢复 epoch 无法持久化；保持空缓冲并失败关闭";
constexpr std::string_view kPrivacyBoundaryScreenClearFailed =
    "屏幕上下文隐私清理未完成；检索已关闭，密文仅等待 TTL/下次清理";
constexpr std::string_view kPrivacyBoundaryScreenResumeFailed = "Screen Context 仍保持暂停；无法确认旧 OCR 已清理";

}  // namespace

// The fence is taken from deps_, not from the parameter, which has already been moved from; this
// relies on deps_ being declared before fence_.
PrivacyBoundaryController::PrivacyBoundaryController(Dependencies dependencies)
    : deps_(std::move(dependencies)), fence_(deps_.fence) {}

PrivacyBoundaryController::~PrivacyBoundaryController() { boundedRecordingRetry_.cancel(); }

void PrivacyBoundaryController::log(std::string_view line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    Log::write(line);
  }
}

// The count is passed on unconverted, so the clock's uptime has to be a duration in nanoseconds.
std::uint64_t PrivacyBoundaryController::uptimeNanoseconds() const {
  return static_cast<std::uint64_t>(deps_.clock.uptime().count());
}

std::optional<PrivacyEffectPermit> PrivacyBoundaryController::currentPermit() const { return fence_->currentPermit(); }

void PrivacyBoundaryController::handlePrivacyBoundary(PrivacyReason reason) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  log("隐私/系统边界触发：reason=" + std::string(privacyReasonName(reason)));
  deps_.services.cancelActiveMemoryReviewForBoundary();
  // Both refreshes only post their bridge calls, but they look up the session here, before
  // anything below can end it.
  startBoundedConversationRefresh(reason);
  startBoundedRecordingRefresh(reason);
  revokePendingSensitiveAsyncWork(reason);
  resetFnGesture();
  deps_.bounded.clearBoundedRecordingSwallowNextFnUp();
  // Only these three reasons leave a lasting block, each lifted by its own clearing reason. The
  // other four are momentary, and the second switch below tries to resume right after them.
  switch (reason) {
    case PrivacyReason::systemSleep: systemSleepCaptureBlocked_ = true; break;
    case PrivacyReason::screenLocked: screenLockCaptureBlocked_ = true; break;
    case PrivacyReason::secureInput: secureInputCaptureBlocked_ = true; break;
    case PrivacyReason::permissionRevoked:
    case PrivacyReason::user:
    case PrivacyReason::routeChanged:
    case PrivacyReason::detectorUnavailable: break;
  }
  dropCapturePermitAndRevokeIngress();
  deps_.services.revokePendingPromptWork();
  deps_.services.cancelAllSpeech();
  deps_.services.suspendSpeechForCapture(uptimeNanoseconds());
  // The block, the fence and the ingress queue are already closed here, so an effect the dictation
  // starts while handling the boundary is turned down when it asks acceptsPrivacyEffect.
  if (dictation_ != nullptr) dictation_->dispatchPrivacyBoundary(reason);
  stopMicrophoneForPrivacy();
  deps_.services.resumeAgentVoiceMonitor();
  // Suspended a second time because resuming the agent voice monitor has just cleared its
  // suspension and may have polled.
  deps_.services.suspendSpeechForCapture(uptimeNanoseconds());
  if (deps_.bounded.boundedRecordingSessionExists()) {
    deps_.interfaceState.set(AppState::processing, std::string(kBoundedRecordingSealingDetail));
  } else {
    deps_.interfaceState.set(AppState::idle, std::nullopt);
  }
  // A momentary reason clears no block. If the user raises a boundary while the screen is locked,
  // the resume finds screenLockCaptureBlocked_ still true and returns with the fence closed.
  switch (reason) {
    case PrivacyReason::permissionRevoked:
    case PrivacyReason::user:
    case PrivacyReason::routeChanged:
    case PrivacyReason::detectorUnavailable: resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(std::nullopt); break;
    case PrivacyReason::systemSleep:
    case PrivacyReason::screenLocked:
    case PrivacyReason::secureInput: shutDownScreenContextForPrivacy(); break;
  }
}

// At most one conversation refresh runs at a time: a boundary raised meanwhile adds none. The flag
// falls only when the bridge calls its completion, so a bridge has to call it on every path.
void PrivacyBoundaryController::startBoundedConversationRefresh(PrivacyReason reason) {
  BoundedSessionPrivacyBridges& bounded = deps_.bounded;
  if (!bounded.hasConversationBridge() || !bounded.hasBoundedConversationTurn() ||
      boundedConversationAuthorityRefreshInFlight_) {
    return;
  }
  boundedConversationAuthorityRefreshInFlight_ = true;
  const auto mapped = boundedSessionPrivacyReason(reason);
  WeakPtr<PrivacyBoundaryController> weak = weakFactory_.weakPtr();
  deps_.main.post(weak.bind([mapped, weak](PrivacyBoundaryController& self) {
    self.deps_.bounded.applyConversationPrivacyBoundary(
        mapped, weak.bind([](PrivacyBoundaryController& owner) {
          owner.boundedConversationAuthorityRefreshInFlight_ = false;
        }));
  }));
}

// Skipped without a bridge, without a session or while a refresh is running. The session id is
// fixed here and used for all retries, so they cannot drift to a later session.
void PrivacyBoundaryController::startBoundedRecordingRefresh(PrivacyReason reason) {
  BoundedSessionPrivacyBridges& bounded = deps_.bounded;
  const std::optional<Uuid> sessionID = bounded.boundedRecordingSessionID();
  if (!bounded.hasRecordingBridge() || !sessionID || boundedRecordingAuthorityRefreshInFlight_) return;
  boundedRecordingAuthorityRefreshInFlight_ = true;
  const auto mapped = boundedSessionPrivacyReason(reason);
  deps_.main.post(weakFactory_.weakPtr().bind([session = *sessionID, mapped](PrivacyBoundaryController& self) {
    self.callBoundedRecordingBridge(session, mapped, kBoundedRecordingRetries);
  }));
}

// The authority generation is read anew for every call: a retry must not present one that moved meanwhile.
void PrivacyBoundaryController::callBoundedRecordingBridge(Uuid sessionID,
                                                           std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                                           int retriesLeft) {
  WeakPtr<PrivacyBoundaryController> weak = weakFactory_.weakPtr();
  deps_.bounded.applyRecordingPrivacyBoundary(
      sessionID, reason, deps_.bounded.boundedRecordingAuthority(),
      weak.bind([sessionID, reason, retriesLeft, weak](PrivacyBoundaryController& self,
                                                        BoundedSessionPrivacyBridges::RecordingResult result) {
        // With 20 retries of 50 ms the bridge is called at most 21 times, with about one second of
        // waiting in between. The last result is consumed even if it still reports an operation in
        // flight. The refresh flag stays set through the retries.
        if (result.operationInFlight && retriesLeft > 0) {
          self.boundedRecordingRetry_ = self.deps_.clock.scheduleAfter(
              kBoundedRecordingRetryDelay, self.deps_.main,
              weak.bind([sessionID, reason, retriesLeft](PrivacyBoundaryController& owner) {
                owner.callBoundedRecordingBridge(sessionID, reason, retriesLeft - 1);
              }));
          return;
        }
        // The flag falls after the result is consumed, so a boundary raised during consumption
        // does not start a second refresh.
        self.deps_.bounded.consumeBoundedRecordingBridgeResult(result);
        self.boundedRecordingAuthorityRefreshInFlight_ = false;
      }));
}

// Lifts only the screen-lock block; a sleep or secure-input block still holds retrieval back. It
// does not reopen the fence, so it suits the launch and cannot replace the resume after a
// boundary.
void PrivacyBoundaryController::launchFoundSessionAvailable() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  screenLockCaptureBlocked_ = false;
  if (!anyCaptureBlocked()) deps_.services.resumeContextRetrievals();
}

// The reason makes no difference: the same work is revoked for each. The fence is closed first,
// and the response buffer is then rotated to the epoch read from the fence after that.
void PrivacyBoundaryController::revokePendingSensitiveAsyncWork(PrivacyReason /*reason*/) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  fence_->revoke();
  PrivacyBoundaryServices& services = deps_.services;
  services.cancelPendingTranscriptReview(std::string(kPrivacyBoundaryTranscriptReviewDetail));
  services.revokeAllResponseDeliveries();
  services.clearPendingSealedWriteInsertion();
  rotateLastResponseBuffer(kPrivacyBoundaryRotationFailed);
  services.updateRecentResultMenu();
  services.revokeActiveContextRetrievals();
  services.clearLastContextEvidenceSnapshot();
  if (deps_.textDeliveryLanes) {
    // The lanes are asked for at each boundary instead of being stored, and an entry may be null.
    for (TextDeliveryControlLane* lane : deps_.textDeliveryLanes()) {
      if (lane != nullptr) lane->cancelActive();
    }
  }
  services.cancelPendingUnifiedVoiceTurn();
}

// A rotation that could not be persisted is logged and goes no further; if it escaped, the
// revocations or resume steps after the call would be skipped.
void PrivacyBoundaryController::rotateLastResponseBuffer(std::string_view failureLine) {
  try {
    deps_.services.rotateLastResponseBuffer(fence_->responsePrivacyEpoch());
  } catch (const std::exception&) {
    log(failureLine);
  }
}

void PrivacyBoundaryController::resetFnGesture() {
  if (dictation_ != nullptr) dictation_->resetFnGesture();
}

// Runs twice in a boundary when no bounded recording owns the microphone, so both steps have to
// bear repetition.
void PrivacyBoundaryController::dropCapturePermitAndRevokeIngress() {
  if (dictation_ != nullptr) dictation_->dropCapturePrivacyPermit();
  if (deps_.ingress != nullptr) deps_.ingress->revoke();
}

// The owner of the microphone decides who stops it: a bounded recording is stopped through its
// bridge, and the dictation's capture is then left alone.
void PrivacyBoundaryController::stopMicrophoneForPrivacy() {
  if (!deps_.bounded.boundedRecordingOwnsMicrophone()) {
    // Again: the arbiter's cancellation may have run a capture effect that authorized the queue meanwhile.
    dropCapturePermitAndRevokeIngress();
    if (dictation_ != nullptr) dictation_->stopCaptureForBoundary();
    return;
  }
  deps_.bounded.stopBoundedRecordingCaptureForPrivacy();
}

// The retrieval gate closes before the repository is cleared, so a failed clearing leaves its
// contents behind a closed gate. The failure is only logged, and the menu is still updated. When
// screen context is off nothing is touched.
void PrivacyBoundaryController::shutDownScreenContextForPrivacy() {
  PrivacyBoundaryServices& services = deps_.services;
  if (services.screenContextState() == PrivacyBoundaryServices::ScreenContextState::off) return;
  services.closeScreenContextRetrievalGate();
  services.pauseScreenContext();
  services.revokeVisibleScreenCapsule("Mac privacy boundary");
  services.cancelPendingPromptScreenCapture();
  try {
    services.clearScreenContextRepository();
  } catch (const std::exception&) {
    log(kPrivacyBoundaryScreenClearFailed);
  }
  services.updateScreenContextMenu();
}

void PrivacyBoundaryController::cancelCaptureAndTurnForPrivacyBoundary(std::string_view reason) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (dictation_ != nullptr) {
    dictation_->cancelPendingManualCapturePreparation(std::string(reason));
    if (dictation_->activeSessionTurn()) {
      // The arbiter has already moved on: telling it again would start a second settlement.
      dictation_->settleActiveSessionTurnAborted(false);
    } else {
      dictation_->clearCaptureForPrivacy();
      // While a bounded recording owns the microphone, the audio buffer is left to it.
      if (!deps_.bounded.boundedRecordingOwnsMicrophone()) dictation_->cancelCaptureAudioBuffer();
    }
  }
  log(reason);
}

// Checks the permit's epoch, then the blocks, then secure input as it is now, which may be on
// before any boundary has recorded it. An effect that names a turn must also match the active one:
// an effect of a finished turn is refused even if its permit still holds.
bool PrivacyBoundaryController::acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                     const std::optional<TurnReference>& turn) const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!fence_->acceptedEpoch(permit)) return false;
  if (anyCaptureBlocked()) return false;
  if (deps_.secureInput.isSecureEventInputEnabled()) return false;
  if (!turn) return true;
  if (dictation_ == nullptr) return false;
  const std::optional<TurnReference> active = dictation_->activeSessionTurn();
  return active && *active == *turn;
}

// Lifts only the block named by the clearing reason. If the machine slept and the session also
// left the front, waking clears the sleep block but returns below; the session's return clears the
// other and goes on.
void PrivacyBoundaryController::resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(std::optional<PrivacyReason> clearing) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (clearing == PrivacyReason::systemSleep) systemSleepCaptureBlocked_ = false;
  if (clearing == PrivacyReason::screenLocked) screenLockCaptureBlocked_ = false;
  if (clearing == PrivacyReason::secureInput) secureInputCaptureBlocked_ = false;
  if (anyCaptureBlocked()) return;
  if (deps_.secureInput.isSecureEventInputEnabled()) {
    // Recorded as a block, so that later resumes stop too until one names secure input as cleared.
    secureInputCaptureBlocked_ = true;
    return;
  }
  // The fence reopens before the buffer is rotated, so the buffer gets the epoch of the reopened
  // fence.
  fence_->resume();
  PrivacyBoundaryServices& services = deps_.services;
  rotateLastResponseBuffer(kPrivacyBoundaryResumeRotationFailed);
  services.updateRecentResultMenu();
  services.resumeContextRetrievals();
  // Speech and screen context wait until no dictation or bounded session is using capture. The
  // fence and context retrieval are already open by then and stay so on the early return.
  const bool captureIdle = (dictation_ == nullptr || dictation_->captureMode() == VoiceCaptureMode::none) &&
                           !deps_.bounded.hasBoundedConversationTurn() &&
                           !deps_.bounded.boundedRecordingOwnsMicrophone() &&
                           !deps_.bounded.boundedRecordingSessionID();
  if (!captureIdle) return;
  services.resumeSpeechAfterCapture();
  services.resumeAgentVoiceMonitor();
  if (!services.syntheticQAActive() &&
      services.screenContextState() == PrivacyBoundaryServices::ScreenContextState::paused) {
    // The repository must be cleared before the gate opens. On failure screen context stays paused
    // with its gate closed, and only the menu is updated.
    if (services.prepareScreenContextRetrievalForEnable(std::string(kPrivacyBoundaryScreenResumeFailed))) {
      services.resumeScreenContext();
      services.openScreenContextRetrievalGate();
    }
    services.updateScreenContextMenu();
  }
  services.reevaluateMemoryReviewSurfaceAfterInteraction();
}

// The id must match the pending request: a late success of an older request must not tear down a
// newer one.
void PrivacyBoundaryController::rejectPendingManualCaptureForPrivacy(const Uuid& requestID, TurnMode mode) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (dictation_ == nullptr) return;
  const std::optional<Uuid> pending = dictation_->pendingManualCaptureID();
  if (!pending || *pending != requestID) return;
  dictation_->clearPendingManualCapture();
  dictation_->cancelCapturePreparation();
  dropCapturePermitAndRevokeIngress();
  dictation_->stopCaptureForBoundary();
  resetFnGesture();
  if (dictation_->activeSessionTurn()) {
    // True here, because this refusal does not come from the arbiter, which therefore still has to
    // be told.
    dictation_->settleActiveSessionTurnAborted(true);
  } else {
    dictation_->abortFailedSessionEffect(mode);
  }
  // Set last, so the refusal replaces any state shown while the turn was settled.
  deps_.interfaceState.set(AppState::error, std::string(kLateCaptureRefusedDetail));
}

void PrivacyBoundaryController::soundRecordingInterruptionAlarm() { deps_.services.playInterruptionAlarm("Basso"); }

}  // namespace roridud
