#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/async/WeakPtr.hpp"
#include "privacy/LocalLoginSessionPrivacyProbe.hpp"

namespace roridud {

class BoundedSessionPrivacyBridges;
class DictationPrivacyParticipant;
class InterfaceState;
class LoginSessionSource;
class PermissionPort;
class PrivacyBoundaryController;

// Turns the desktop's lifecycle into boundary calls: sleep and wake, the login session leaving the front and
// coming back, and this application's own activation, at which the recording permission is checked again while
// a capture is active or being prepared. At launch it reads the login session, as the session source reports it
// when observing begins, to learn whether capture may start at all; capture stays blocked until then.
// While capture stays blocked because the session cannot be confirmed (not readable at launch, not in front at
// launch, or the bus connection to the session manager dropped), the status line and the log say why, once; the
// idle title comes back when the session does.
// Threading: belongs to the main executor; the login-session handlers run there and hold it weakly.
class PrivacyLifecycleObserver {
 public:
  static constexpr std::string_view kPermissionRevokedDetail = "麦克风权限已撤销；语音采集已停止";
  static constexpr std::chrono::seconds kPermissionStatusSeconds{3};

  struct Dependencies {
    PrivacyBoundaryController& boundary;
    InterfaceState& interfaceState;
    const PermissionPort& permission;
    BoundedSessionPrivacyBridges& bounded;
    LoginSessionSource& sessions;
    // The process log unless a test listens.
    std::function<void(std::string_view)> log;
  };

  // What the status line says while capture stays blocked because the login session cannot be confirmed.
  static constexpr std::string_view kSessionUnreachableDetail = "登录会话无法确认（logind 不可达）；听写已暂停";
  static constexpr std::string_view kSessionNotInFrontDetail = "登录会话不在前台或已锁定；听写已暂停";
  static constexpr std::string_view kSessionLostDetail = "登录会话状态未知（系统总线已断开）；听写已暂停";

  explicit PrivacyLifecycleObserver(Dependencies dependencies) : deps_(dependencies) {}
  PrivacyLifecycleObserver(const PrivacyLifecycleObserver&) = delete;
  PrivacyLifecycleObserver& operator=(const PrivacyLifecycleObserver&) = delete;

  void setDictation(DictationPrivacyParticipant* dictation) { dictation_ = dictation; }
  // Told once the launch's record has been applied, whatever it said.
  void setLaunchRecordApplied(std::function<void()> applied) { launchRecordApplied_ = std::move(applied); }

  // Blocks capture and installs the observers. When the session's initial record arrives, lifts the screen-lock
  // block only for an available session; otherwise the fence is closed too.
  void initializePrivacyLifecycle();
  // What the launch found of the session; nullopt until the initial record arrived.
  [[nodiscard]] std::optional<LocalLoginSessionPrivacyState> launchState() const { return launchState_; }
  void observePrivacyLifecycle();
  // The application became active.
  void enforcePermissionPrivacyBoundary();

 private:
  [[nodiscard]] bool captureActiveOrPreparing() const;
  void log(std::string_view line) const;
  // Shows `detail` as the reason capture is blocked, and logs `line`.
  void tellSessionUnavailable(std::string_view line, std::string_view detail);
  void sessionCameBack();
  void applyLaunchRecord(const std::optional<LoginSessionRecord>& record);

  Dependencies deps_;
  DictationPrivacyParticipant* dictation_ = nullptr;
  // The status line shows why the session blocks capture.
  bool sessionUnavailableShown_ = false;
  std::optional<LocalLoginSessionPrivacyState> launchState_;
  std::function<void()> launchRecordApplied_;
  WeakPtrFactory<PrivacyLifecycleObserver> weakFactory_{this};
};

}  // namespace roridud
