#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"

namespace roridud {

// The frontmost window at one moment: process, application and window.
struct GestureWindowFingerprint {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::uint32_t> windowID;
  friend bool operator==(const GestureWindowFingerprint&, const GestureWindowFingerprint&) = default;
};

// What a gesture found in front when it began: the application's name, the focused text target and the window.
struct GestureTarget {
  std::string appName;
  std::optional<TargetFingerprint> target;
  std::optional<GestureWindowFingerprint> screenTarget;
};

// What dictation uses of text delivery: the focused target at the gesture, and revoking the deliveries of a turn.
// Threading: main executor.
class DictationTextDelivery {
 public:
  virtual ~DictationTextDelivery() = default;

  // Reads the gesture's target (the frontmost application's name, empty when none; the focused text target; the
  // window, when screen context reads it) and hands it to `done` on the main executor. The reads may wait on
  // other processes (the focused application over the accessibility bus, the X server), so an adapter that makes
  // such calls makes them off the main thread and posts `done` back.
  virtual void captureGestureTarget(std::function<void(GestureTarget)> done) const = 0;
  // Cancels the runtime environment's lane and the fallback lane for the turn's fence.
  virtual void cancelDeliveries(const TextDeliveryGenerationFence& fence) = 0;
  // Revokes the transaction of whatever delivery is active on either lane.
  virtual void revokeActiveDeliveries() = 0;
};

}  // namespace roridud
