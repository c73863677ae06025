#pragma once

#include "platform/PermissionPort.hpp"

namespace roridud {

// A Linux desktop asks no permission to record: the sound server lets every process of the user capture.
// Threading: no state; any thread.
class DesktopPermissionPort final : public PermissionPort {
 public:
  [[nodiscard]] AudioCaptureAuthorizationStatus audioCaptureAuthorizationStatus() const override {
    return AudioCaptureAuthorizationStatus::authorized;
  }
};

}  // namespace roridud
