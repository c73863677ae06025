#pragma once

#include <string>

#include "base/Uuid.hpp"
#include "dictation/SessionArbiter.hpp"
#include "gateway/TurnMode.hpp"

namespace roridud {

// What dictation uses of the privacy boundary controller: the three capture blocks, the system's secure keyboard
// input, and the boundary operations that revoke capture and turns. The privacy effect fence itself is shared
// directly. The application binds it to the privacy boundary controller.
// Threading: main executor.
class DictationPrivacyBoundary {
 public:
  virtual ~DictationPrivacyBoundary() = default;

  [[nodiscard]] virtual bool systemSleepCaptureBlocked() const = 0;
  [[nodiscard]] virtual bool screenLockCaptureBlocked() const = 0;
  [[nodiscard]] virtual bool secureInputCaptureBlocked() const = 0;
  // The system reports secure keyboard input on now.
  [[nodiscard]] virtual bool secureEventInputEnabled() const = 0;

  virtual void activateSecureInputPrivacyBoundary() = 0;
  virtual void handlePrivacyBoundary(SessionArbiter::PrivacyReason reason) = 0;
  virtual void cancelCaptureAndTurnForPrivacyBoundary(const std::string& reason) = 0;
  // A capture whose start completed after its permit lapsed.
  virtual void rejectPendingManualCaptureForPrivacy(const Uuid& requestID, TurnMode mode) = 0;
  virtual void soundRecordingInterruptionAlarm() = 0;
  virtual void discardPreviousTurnArtifacts(const std::string& reason, bool resetStatus) = 0;

  [[nodiscard]] bool anyCaptureBlocked() const {
    return systemSleepCaptureBlocked() || screenLockCaptureBlocked() || secureInputCaptureBlocked();
  }
};

}  // namespace roridud
