#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"

namespace roridud {

// The frontmost window at one moment: process, application and window.
struct ScreenCaptureTargetFingerprint {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::uint32_t> windowID;
  friend bool operator==(const ScreenCaptureTargetFingerprint&, const ScreenCaptureTargetFingerprint&) = default;
};

// What dictation uses of text delivery: the focused target at the gesture, and revoking the deliveries of a turn.
// The defaults answer "no target, no lane".
// Threading: main executor.
class DictationTextDelivery {
 public:
  virtual ~DictationTextDelivery() = default;

  // The frontmost application's localized name, empty when none.
  [[nodiscard]] virtual std::string frontmostApplicationName() const { return {}; }
  [[nodiscard]] virtual std::optional<TargetFingerprint> captureTarget() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<ScreenCaptureTargetFingerprint> captureScreenTarget() const {
    return std::nullopt;
  }
  // Cancels the runtime environment's lane and the fallback lane for the turn's fence.
  virtual void cancelDeliveries(const TextDeliveryGenerationFence& /*fence*/) {}
  // Revokes the transaction of whatever delivery is active on either lane.
  virtual void revokeActiveDeliveries() {}
};

}  // namespace roridud
