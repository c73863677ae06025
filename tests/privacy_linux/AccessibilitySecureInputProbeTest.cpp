#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/AccessibilitySecureInputProbe.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "privacy_linux/PrivacyLinuxRig.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

const bool privacyDesktopRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  return true;
}();

class AccessibilitySecureInputProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { RORIDUD_REQUIRE_LINUX_DESKTOP(); }

  // The test editor with `field` focused, once the adapter sees that field focused.
  std::unique_ptr<testing::ChildProgram> startEditor(const std::string& field) {
    AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
    auto editor = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_TEST_EDITOR, field, "x", "1"}, testing::linuxDesktop().session.childEnvironment());
    EXPECT_TRUE(editor->waitForLine("ready", testing::processBudget)) << editor->errorOutput();
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < bound) {
      const auto application = backend.frontmostApplication();
      if (application && application->pid == editor->pid() && backend.focusedElement(application->pid)) break;
      std::this_thread::yield();
    }
    return editor;
  }
};

TEST_F(AccessibilitySecureInputProbeTest, APasswordFieldInFocusIsSecureInputAndRaisesTheBoundary) {
  AccessibilitySecureInputProbe probe(*testing::linuxDesktop().backend);
  {
    auto editor = startEditor("line");
    EXPECT_FALSE(probe.refresh()) << "a plain line is not secure";
  }
  auto editor = startEditor("password");
  EXPECT_TRUE(probe.refresh());

  // The poll thread's own looks come to the same answer.
  const auto started = probe.completedLooks();
  const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
  while (probe.completedLooks() < started + 2 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_TRUE(probe.isSecureEventInputEnabled());

  // The secure-input monitor over the real probe: raised on the tick 0.3 s after it was first seen.
  testing::TemporaryHome home;  // the recovery folder is under it
  testing::PrivacyLinuxRig rig;
  SecureInputActivationDebounce debounce;
  DictationRecoveryPrivacyParticipant recovery;
  SecureInputPrivacyBoundary secure({rig.main, rig.clock, rig.boundary, rig.interfaceState, probe, debounce,
                                     rig.services, recovery, [](std::string_view) {}});
  secure.startSecureInputMonitor();
  for (int tick = 0; tick < 3; ++tick) {
    rig.clock.advance(100ms);
    rig.main.runUntilIdle();
  }
  EXPECT_FALSE(rig.boundary.secureInputCaptureBlocked());
  rig.clock.advance(100ms);
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(rig.fence->isBlocked());
}

}  // namespace
}  // namespace roridud
