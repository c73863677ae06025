#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/TurnReference.hpp"
#include "platform/WindowServerSnapshot.hpp"

namespace roridud {

// The window the user looked at when the gesture began. A later capture must find the same process, the same
// program name and the same window, or it reads the wrong thing.
struct ScreenCaptureTargetFingerprint {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::uint32_t> windowID;

  // Taken at the gesture edge; none when the desktop has no frontmost application.
  [[nodiscard]] static std::optional<ScreenCaptureTargetFingerprint> capture(WindowServerSnapshot& windowServer);

  // A fingerprint without a window number never matches: it cannot prove which window it meant.
  [[nodiscard]] bool matches(std::int32_t processIdentifier, const std::optional<std::string>& bundleIdentifier,
                             std::optional<std::uint32_t> windowID) const;
  // Against the frontmost application now; false when there is none.
  [[nodiscard]] bool matchesCurrent(WindowServerSnapshot& windowServer) const;

  friend bool operator==(const ScreenCaptureTargetFingerprint&, const ScreenCaptureTargetFingerprint&) = default;

 private:
  [[nodiscard]] static std::optional<std::uint32_t> frontWindowID(WindowServerSnapshot& windowServer,
                                                                  std::int32_t processIdentifier,
                                                                  std::optional<std::uint32_t> activeWindow);
};

namespace ScreenCaptureAcceptance {

// Whether a capture may start or its result be used: a capture for a turn needs that turn still to be the active
// one, and then the privacy fence must accept the permit for it (for no turn when there is none).
[[nodiscard]] bool acceptsCapture(const std::optional<TurnReference>& expectedTurn,
                                  const std::optional<TurnReference>& activeSessionTurn,
                                  const std::function<bool(const std::optional<TurnReference>&)>& acceptsPrivacy);

// Where a refused capture's reason goes: a capture the user asked for (no turn) shows it as the error line; a
// prompt's capture only logs it, since the review's capsule already says the screen was not read and the status
// line belongs to the turn.
struct FailureReport {
  bool showsError = false;
  std::string text;
  friend bool operator==(const FailureReport&, const FailureReport&) = default;
};
[[nodiscard]] FailureReport automaticFailureReport(const std::optional<TurnReference>& expectedTurn,
                                                   const std::string& detail);

}  // namespace ScreenCaptureAcceptance

}  // namespace roridud
