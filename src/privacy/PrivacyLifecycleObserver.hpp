#pragma once

#include <chrono>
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
// a capture is active or being prepared. At launch it asks the login session whether capture may start at all.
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
  };

  explicit PrivacyLifecycleObserver(Dependencies dependencies) : deps_(dependencies) {}
  PrivacyLifecycleObserver(const PrivacyLifecycleObserver&) = delete;
  PrivacyLifecycleObserver& operator=(const PrivacyLifecycleObserver&) = delete;

  void setDictation(DictationPrivacyParticipant* dictation) { dictation_ = dictation; }

  // Blocks capture, installs the observers, then lifts the screen-lock block only for an available session;
  // otherwise the fence is closed too. Returns what the probe found.
  LocalLoginSessionPrivacyState initializePrivacyLifecycle();
  void observePrivacyLifecycle();
  // The application became active.
  void enforcePermissionPrivacyBoundary();

 private:
  [[nodiscard]] bool captureActiveOrPreparing() const;

  Dependencies deps_;
  DictationPrivacyParticipant* dictation_ = nullptr;
  WeakPtrFactory<PrivacyLifecycleObserver> weakFactory_{this};
};

}  // namespace roridud
