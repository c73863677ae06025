#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "privacy_linux/PrivacyLinuxRig.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XTestTyping.hpp"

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
  static std::unique_ptr<testing::ChildProgram> startEditor(const std::string& field) {
    return testing::startTestEditor({field, "x", "1"});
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

  // The secure-input monitor over the real probe: raised 0.3 s after secure input was first seen, which its start
  // saw at once.
  testing::TemporaryHome home;  // the recovery folder is under it
  testing::PrivacyLinuxRig rig;
  SecureInputActivationDebounce debounce;
  testing::NoDurableRecovery recovery;
  SecureInputPrivacyBoundary secure({rig.main, rig.clock, rig.boundary, rig.interfaceState, probe, debounce,
                                     rig.services, recovery, [](std::string_view) {}});
  secure.startSecureInputMonitor();
  for (int tick = 0; tick < 2; ++tick) {
    rig.clock.advance(100ms);
    rig.main.runUntilIdle();
  }
  EXPECT_FALSE(rig.boundary.secureInputCaptureBlocked());
  rig.clock.advance(100ms);
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(rig.fence->isBlocked());
  secure.stopSecureInputMonitor();
}

// The probe follows the desktop's focus events: with nobody near a dictation it never asks the focused application
// anything until the focus moves, and then it looks and reports the change; attentive, it looks at its own pace.
TEST_F(AccessibilitySecureInputProbeTest, TheProbeFollowsFocusEventsAndAsksNothingWhileNothingMoves) {
  AccessibilitySecureInputProbe probe(*testing::linuxDesktop().backend);
  ASSERT_TRUE(probe.reportsChanges()) << "the accessibility bus offers focus events";
  std::atomic<int> changes{0};
  probe.setChangeHandler([&] { ++changes; });
  auto editor = startEditor("line");
  const auto settled = [&probe] {
    // Quiet: no look for a while.
    auto looks = probe.completedLooks();
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(500ms);
      const auto now = probe.completedLooks();
      if (now == looks) break;
      looks = now;
    }
    return looks;
  };
  const auto before = settled();
  EXPECT_FALSE(probe.isSecureEventInputEnabled());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(probe.completedLooks(), before) << "an idle desktop is not polled";

  // The focus moves to the password field of the same window: one Tab through XTest.
  testing::typeKeyIntoTheFocusedWindow(testing::kTabKeysym);
  const auto bound = std::chrono::steady_clock::now() + 20s;
  // The probe records what it saw before it calls the handler: wait for both.
  while ((!probe.isSecureEventInputEnabled() || changes.load() < 1) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(probe.isSecureEventInputEnabled());
  EXPECT_GE(changes.load(), 1);

  // Attentive, it looks again without any event.
  const auto quiet = settled();
  probe.setAttentive(true);
  while (probe.completedLooks() < quiet + 3 && std::chrono::steady_clock::now() < bound + 20s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(probe.completedLooks(), quiet + 3);
  probe.setAttentive(false);
  probe.setChangeHandler(nullptr);
}

}  // namespace
}  // namespace roridud
