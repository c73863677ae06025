#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnMode.hpp"
#include "gateway/TurnReference.hpp"
#include "privacy/PrivacyReason.hpp"

namespace roridud {

class BoundedSessionPrivacyBridges;
class CapturePCMIngressQueue;
class Clock;
class DictationPrivacyParticipant;
class Executor;
class InterfaceState;
class PrivacyBoundaryServices;
class PrivacyEffectFence;
class SecureInputProbe;
class TextDeliveryControlLane;

// The one place where the application stops listening and stops acting on what it heard: sleep, a locked or
// switched session, secure keyboard input, a withdrawn microphone permission, a route change under capture and
// an fn release that cannot be timed. It owns the three capture blocks, closes the privacy effect fence and
// opens it again with a new epoch, revokes every capture, turn and pending effect in one fixed order, and answers
// for every deferred effect whether the permit it began under still holds.
//
// Raising a boundary closes the fence before any capture, turn or delivery is revoked, so an effect racing the
// revocation on another thread is refused by the fence even when its own revocation comes later in the order.
//
// The permits a boundary discards (the running capture's, the physical fn gesture's) are the dictation's own
// state: it drops them when asked.
//
// Threading: belongs to the main executor; every member is called there. The fence, the ingress queue and the
// delivery lanes are shared with other threads and are touched only through their own locks, one at a time.
class PrivacyBoundaryController {
 public:
  static constexpr std::string_view kCancelCaptureReason = "语音采集因隐私/系统状态暂停";
  static constexpr std::string_view kBoundedRecordingSealingDetail = "正在安全封存录音并校验本地密文…";
  static constexpr std::string_view kLateCaptureRefusedDetail = "隐私边界已撤销麦克风准入；迟到成功已丢弃";
  static constexpr int kBoundedRecordingRetries = 20;
  static constexpr std::chrono::milliseconds kBoundedRecordingRetryDelay{50};

  struct Dependencies {
    Executor& main;
    Clock& clock;
    std::shared_ptr<PrivacyEffectFence> fence;
    InterfaceState& interfaceState;
    const SecureInputProbe& secureInput;
    PrivacyBoundaryServices& services;
    BoundedSessionPrivacyBridges& bounded;
    // Absent in modes without capture.
    CapturePCMIngressQueue* ingress = nullptr;
    // The runtime environment's lane when it exists, then the coordinator's fallback lane.
    std::function<std::vector<TextDeliveryControlLane*>()> textDeliveryLanes;
    // The process log unless a test listens.
    std::function<void(std::string_view)> log;
  };

  explicit PrivacyBoundaryController(Dependencies dependencies);
  ~PrivacyBoundaryController();
  PrivacyBoundaryController(const PrivacyBoundaryController&) = delete;
  PrivacyBoundaryController& operator=(const PrivacyBoundaryController&) = delete;

  // The dictation is built after this controller and given to it before launch installs any boundary source.
  void setDictation(DictationPrivacyParticipant* dictation) { dictation_ = dictation; }

  void handlePrivacyBoundary(PrivacyReason reason);
  // The arbiter's cancelTurnForPrivacy effect.
  void cancelCaptureAndTurnForPrivacyBoundary(std::string_view reason);
  void revokePendingSensitiveAsyncWork(PrivacyReason reason);
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const;
  void resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(std::optional<PrivacyReason> clearing);
  // A capture whose engine start succeeded after its permit lapsed.
  void rejectPendingManualCaptureForPrivacy(const Uuid& requestID, TurnMode mode);
  void soundRecordingInterruptionAlarm();

  // A permit of the current epoch; none while the fence is blocked.
  [[nodiscard]] std::optional<PrivacyEffectPermit> currentPermit() const;
  [[nodiscard]] PrivacyEffectFence& privacyEffectFence() const { return *fence_; }

  [[nodiscard]] bool systemSleepCaptureBlocked() const { return systemSleepCaptureBlocked_; }
  [[nodiscard]] bool screenLockCaptureBlocked() const { return screenLockCaptureBlocked_; }
  [[nodiscard]] bool secureInputCaptureBlocked() const { return secureInputCaptureBlocked_; }
  [[nodiscard]] bool anyCaptureBlocked() const {
    return systemSleepCaptureBlocked_ || screenLockCaptureBlocked_ || secureInputCaptureBlocked_;
  }
  // Launch sets the screen-lock block from the login-session probe; the secure-input activation sets its block
  // before it raises the boundary.
  void setScreenLockCaptureBlocked(bool blocked) { screenLockCaptureBlocked_ = blocked; }
  // Launch found the login session in front and unlocked: the screen-lock block goes, and personal context that
  // stayed sealed since launch may be read (no other work was held back: nothing ran before).
  void launchFoundSessionAvailable();
  void setSecureInputCaptureBlocked(bool blocked) { secureInputCaptureBlocked_ = blocked; }

  [[nodiscard]] bool boundedConversationAuthorityRefreshInFlight() const {
    return boundedConversationAuthorityRefreshInFlight_;
  }
  [[nodiscard]] bool boundedRecordingAuthorityRefreshInFlight() const {
    return boundedRecordingAuthorityRefreshInFlight_;
  }

 private:
  void startBoundedConversationRefresh(PrivacyReason reason);
  void startBoundedRecordingRefresh(PrivacyReason reason);
  void callBoundedRecordingBridge(Uuid sessionID, std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                  int retriesLeft);
  void resetFnGesture();
  void dropCapturePermitAndRevokeIngress();
  void stopMicrophoneForPrivacy();
  void shutDownScreenContextForPrivacy();
  void rotateLastResponseBuffer(std::string_view failureLine);
  [[nodiscard]] std::uint64_t uptimeNanoseconds() const;
  void log(std::string_view line) const;

  Dependencies deps_;
  std::shared_ptr<PrivacyEffectFence> fence_;
  DictationPrivacyParticipant* dictation_ = nullptr;

  bool systemSleepCaptureBlocked_ = false;
  // Capture stays blocked until launch has found the login session available.
  bool screenLockCaptureBlocked_ = true;
  bool secureInputCaptureBlocked_ = false;
  bool boundedConversationAuthorityRefreshInFlight_ = false;
  bool boundedRecordingAuthorityRefreshInFlight_ = false;
  TimerHandle boundedRecordingRetry_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<PrivacyBoundaryController> weakFactory_{this};
};

}  // namespace roridud
