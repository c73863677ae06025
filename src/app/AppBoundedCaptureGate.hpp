#pragma once

#include "bounded/app/BoundedSessionFenceState.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"

namespace roridud {

// What may keep a bounded session's microphone shut, asked alike by the recording and the conversation: the
// privacy fence, the boundary's capture blocks (none known yet without a boundary: shut) and secure input.
// Threading: main executor only.
class AppBoundedCaptureGate {
 public:
  AppBoundedCaptureGate(PrivacyEffectFence& fence, SecureInputProbe& secureInput)
      : fence_(fence), secureInput_(secureInput) {}

  [[nodiscard]] BoundedSessionFenceState fence() const {
    const auto permit = fence_.currentPermit();
    return BoundedSessionFenceState{fence_.isBlocked() || !permit, permit ? permit->epoch : 0};
  }

  [[nodiscard]] bool blocked(const PrivacyBoundaryController* boundary) const {
    return boundary == nullptr || boundary->anyCaptureBlocked() || secureInput_.isSecureEventInputEnabled();
  }

  [[nodiscard]] BoundedSessionArbiter::PrivacyBoundaryReason reason(const PrivacyBoundaryController* boundary) const {
    using Reason = BoundedSessionArbiter::PrivacyBoundaryReason;
    if (boundary != nullptr && boundary->systemSleepCaptureBlocked()) return Reason::systemSleep;
    if (boundary != nullptr && boundary->screenLockCaptureBlocked()) return Reason::screenLocked;
    if ((boundary != nullptr && boundary->secureInputCaptureBlocked()) || secureInput_.isSecureEventInputEnabled()) {
      return Reason::secureInput;
    }
    return Reason::microphonePermissionRevoked;
  }

 private:
  PrivacyEffectFence& fence_;
  SecureInputProbe& secureInput_;
};

}  // namespace roridud
