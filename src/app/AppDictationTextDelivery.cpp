#include "app/AppDictationTextDelivery.hpp"

#include <filesystem>

#include "base/async/Executor.hpp"
#include "platform/AccessibilityBackend.hpp"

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
  reads_.post([&accessibility = accessibility_, &codeIdentity = codeIdentity_, &main = main_,
               done = std::move(done)]() mutable {
    GestureTarget target{gestureApplicationName(accessibility), TargetFingerprint::capture(accessibility, codeIdentity),
                         std::nullopt};
    main.post([done = std::move(done), target = std::move(target)]() mutable { done(std::move(target)); });
  });
}

}  // namespace roridud
