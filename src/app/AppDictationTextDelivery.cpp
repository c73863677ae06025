#include "app/AppDictationTextDelivery.hpp"

#include <filesystem>

#include "base/async/Executor.hpp"
#include "platform/AccessibilityBackend.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "promptreview/ScreenCaptureTarget.hpp"

namespace roridud {

namespace {

std::string gestureApplicationName(AccessibilityBackend& accessibility) {
  const auto application = accessibility.frontmostApplication();
  if (!application || !application->bundleID) return {};
  // The identifier is the executable's path on Linux; its file name is what the user knows it by.
  return std::filesystem::path(*application->bundleID).filename().string();
}

}  // namespace

// The read holds the ports and the main executor, which outlive the composition, never this object: a read still
// queued when the composition goes runs against them and its answer reaches a controller that is gone, so nothing.
void AppDictationTextDelivery::captureGestureTarget(std::function<void(GestureTarget)> done) const {
  std::optional<GestureWindowFingerprint> screenTarget;
  if (windowServer_ != nullptr) {
    if (const auto window = ScreenCaptureTargetFingerprint::capture(*windowServer_)) {
      screenTarget = GestureWindowFingerprint{window->processIdentifier, window->bundleIdentifier, window->windowID};
    }
  }
  reads_.post([&accessibility = accessibility_, &codeIdentity = codeIdentity_, &main = main_,
               screenTarget = std::move(screenTarget), done = std::move(done)]() mutable {
    GestureTarget target{gestureApplicationName(accessibility), TargetFingerprint::capture(accessibility, codeIdentity),
                         std::move(screenTarget)};
    main.post([done = std::move(done), target = std::move(target)]() mutable { done(std::move(target)); });
  });
}

}  // namespace roridud
