#include "app/AppDictationTextDelivery.hpp"

#include <filesystem>

#include "platform/AccessibilityBackend.hpp"

namespace roridud {

std::string AppDictationTextDelivery::frontmostApplicationName() const {
  const auto application = accessibility_.frontmostApplication();
  if (!application || !application->bundleID) return {};
  // The identifier is the executable's path on Linux; its file name is what the user knows it by.
  return std::filesystem::path(*application->bundleID).filename().string();
}

std::optional<TargetFingerprint> AppDictationTextDelivery::captureTarget() const {
  return TargetFingerprint::capture(accessibility_, codeIdentity_);
}

}  // namespace roridud
