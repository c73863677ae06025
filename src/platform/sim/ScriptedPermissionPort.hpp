#pragma once

#include <atomic>

#include "platform/PermissionPort.hpp"

namespace roridud {

// A recording permission that a test grants, withholds or withdraws.
// Threading: any thread (one atomic value).
class ScriptedPermissionPort final : public PermissionPort {
 public:
  [[nodiscard]] AudioCaptureAuthorizationStatus audioCaptureAuthorizationStatus() const override {
    return status_.load();
  }
  void set(AudioCaptureAuthorizationStatus status) { status_.store(status); }

 private:
  std::atomic<AudioCaptureAuthorizationStatus> status_{AudioCaptureAuthorizationStatus::authorized};
};

}  // namespace roridud
