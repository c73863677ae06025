#include "promptreview/ScreenCaptureTarget.hpp"

namespace roridud {

std::optional<ScreenCaptureTargetFingerprint> ScreenCaptureTargetFingerprint::capture(
    WindowServerSnapshot& windowServer) {
  const auto application = windowServer.frontmostApplication();
  if (!application) return std::nullopt;
  return ScreenCaptureTargetFingerprint{
      application->processIdentifier, application->bundleIdentifier,
      frontWindowID(windowServer, application->processIdentifier, application->activeWindow)};
}

// The active window when the desktop names it and it is an ordinary on-screen window of the process: with two
// windows of one program the focused one may lie below the other, and focus may move between them without
// either being raised. Else the process's first ordinary window, front to back.
std::optional<std::uint32_t> ScreenCaptureTargetFingerprint::frontWindowID(WindowServerSnapshot& windowServer,
                                                                           std::int32_t processIdentifier,
                                                                           std::optional<std::uint32_t> activeWindow) {
  const auto windows = windowServer.onScreenWindows();
  if (!windows) return std::nullopt;
  for (const WindowListEntry& window : *windows) {
    if (window.ownerProcessIdentifier != processIdentifier || window.layer != 0 || !window.windowNumber) continue;
    if (!activeWindow || window.windowNumber == activeWindow) return window.windowNumber;
  }
  return std::nullopt;
}

bool ScreenCaptureTargetFingerprint::matches(std::int32_t otherProcessIdentifier,
                                             const std::optional<std::string>& otherBundleIdentifier,
                                             std::optional<std::uint32_t> otherWindowID) const {
  return processIdentifier == otherProcessIdentifier && bundleIdentifier == otherBundleIdentifier && windowID &&
         otherWindowID && *windowID == *otherWindowID;
}

bool ScreenCaptureTargetFingerprint::matchesCurrent(WindowServerSnapshot& windowServer) const {
  const auto current = capture(windowServer);
  return current && matches(current->processIdentifier, current->bundleIdentifier, current->windowID);
}

namespace ScreenCaptureAcceptance {

bool acceptsCapture(const std::optional<TurnReference>& expectedTurn,
                    const std::optional<TurnReference>& activeSessionTurn,
                    const std::function<bool(const std::optional<TurnReference>&)>& acceptsPrivacy) {
  if (expectedTurn && activeSessionTurn != expectedTurn) return false;
  return acceptsPrivacy(expectedTurn);
}

FailureReport automaticFailureReport(const std::optional<TurnReference>& expectedTurn, const std::string& detail) {
  if (!expectedTurn) return {true, detail};
  return {false, "Agent Prompt 屏幕上下文未就绪：" + detail};
}

}  // namespace ScreenCaptureAcceptance

}  // namespace roridud
