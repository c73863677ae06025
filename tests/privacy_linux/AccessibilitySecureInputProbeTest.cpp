#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "privacy_linux/PrivacyLinuxRig.hpp"
#include "support/Eventually.hpp"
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
    // Quiet: no look for half a second.
    auto looks = probe.completedLooks();
    EXPECT_TRUE(testing::eventually(
        [&] {
          std::this_thread::sleep_for(500ms);
          const auto before = looks;
          looks = probe.completedLooks();
          return looks == before;
        },
        {.every = 0ms}))
        << "the probe never stopped looking: " << looks << " looks";
    return looks;
  };
  const auto before = settled();
  EXPECT_FALSE(probe.isSecureEventInputEnabled());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(probe.completedLooks(), before) << "an idle desktop is not polled";

  // The focus moves to the password field of the same window: one Tab through XTest.
  testing::typeKeyIntoTheFocusedWindow(testing::kTabKeysym);
  // The probe records what it saw before it calls the handler: wait for both.
  EXPECT_TRUE(testing::eventually([&] { return probe.isSecureEventInputEnabled() && changes.load() >= 1; }))
      << "secure input " << probe.isSecureEventInputEnabled() << ", changes " << changes.load();

  // Attentive, it looks again without any event.
  const auto quiet = settled();
  probe.setAttentive(true);
  EXPECT_TRUE(testing::eventually([&] { return probe.completedLooks() >= quiet + 3; }))
      << probe.completedLooks() - quiet << " looks since it was made attentive";
  probe.setAttentive(false);
  probe.setChangeHandler(nullptr);
}

// The bus launcher's name as a session bus offers it (python3-dbusmock's object with the launcher's method and
// switch), answering with the screen's accessibility bus. A template, so that both are there before the mock
// answers its first call: Qt asks them as soon as the name appears.
constexpr const char* kAccessibilityBusLauncher = R"(import dbus
BUS_NAME = 'org.a11y.Bus'
MAIN_OBJ = '/org/a11y/bus'
MAIN_IFACE = 'org.a11y.Bus'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'GetAddress', '', 's', 'ret = %r' % parameters['address'])
    mock.AddProperties('org.a11y.Status', {'IsEnabled': dbus.Boolean(True), 'ScreenReaderEnabled': dbus.Boolean(False)})
)";

// The screen's accessibility bus, as its launcher answers on the desktop's session bus.
std::string accessibilityBusAddress() {
  testing::ChildProgram ask({"/bin/sh", "-c",
                             "exec /usr/bin/dbus-send --session --print-reply=literal --dest=org.a11y.Bus "
                             "/org/a11y/bus org.a11y.Bus.GetAddress 1>&2"},
                            testing::linuxDesktop().session.childEnvironment());
  (void)ask.waitForExit(testing::processBudget);
  std::string reply = ask.errorOutput();
  reply.erase(0, reply.find_first_not_of(" \t\n"));
  return reply.substr(0, reply.find_last_not_of(" \t\n") + 1);
}

// Removes the root window's AT_SPI_BUS property, or sets it to `address`.
bool setRootBusProperty(const std::optional<std::string>& address) {
  testing::ChildProgram set(address ? std::vector<std::string>{"/usr/bin/xprop", "-root", "-f", "AT_SPI_BUS", "8s",
                                                                "-set", "AT_SPI_BUS", *address}
                                    : std::vector<std::string>{"/usr/bin/xprop", "-root", "-remove", "AT_SPI_BUS"},
                            testing::linuxDesktop().session.childEnvironment());
  const auto status = set.waitForExit(testing::processBudget);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// An application whose accessibility comes up only after its window was activated and its password field focused
// (Qt's bridge switches on late on a loaded machine) sends no focus event for that focus: its joining the bus is the
// probe's only news of it, and nobody is near a dictation to make it look at its own pace. Qt waits for the bus
// launcher's name on its session bus, so the editor gets a session bus of its own where that name appears only once
// the editor is ready (Qt on X asks it only when the root window names no accessibility bus).
TEST_F(AccessibilitySecureInputProbeTest, APasswordFieldFocusedBeforeItsApplicationJoinedTheBusIsSecureInput) {
  AccessibilitySecureInputProbe probe(*testing::linuxDesktop().backend);
  ASSERT_TRUE(probe.reportsChanges()) << "the accessibility bus offers focus events";
  const std::string accessibilityBus = accessibilityBusAddress();
  ASSERT_FALSE(accessibilityBus.empty());
  const testing::TemporaryDirectory folder;
  testing::ChildProgram sessionBus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2",
                                    "--address=unix:dir=" + folder.path().string()},
                                   testing::linuxDesktop().session.childEnvironment());
  ASSERT_TRUE(sessionBus.waitForLine("unix:", testing::processBudget)) << sessionBus.errorOutput();
  std::string sessionAddress = sessionBus.errorOutput();
  sessionAddress = sessionAddress.substr(0, sessionAddress.find('\n'));
  auto environment = testing::linuxDesktop().session.childEnvironment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = sessionAddress;
  // Qt on X takes the accessibility bus from the root window first: the editor starts while it is not there.
  ASSERT_TRUE(setRootBusProperty(std::nullopt));
  testing::ChildProgram editor({RORIDUD_TEST_EDITOR, "password", "x", "1"}, environment);
  const bool ready = editor.waitForLine("ready", testing::processBudget);
  ASSERT_TRUE(setRootBusProperty(accessibilityBus));
  ASSERT_TRUE(ready) << editor.errorOutput();
  ASSERT_FALSE(probe.refresh()) << "the editor is not on the accessibility bus yet";

  const auto launcherTemplate = folder.path() / "accessibility_bus_launcher.py";
  std::ofstream(launcherTemplate) << kAccessibilityBusLauncher;
  testing::ChildProgram launcher({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                  launcherTemplate.string(), "--parameters",
                                  "{\"address\": \"" + accessibilityBus + "\"}"},
                                 environment);
  const bool secure = testing::eventually([&probe] { return probe.isSecureEventInputEnabled(); });
  ASSERT_TRUE(secure) << "after " << probe.completedLooks() << " looks the probe still answers not secure; a look "
                      << "asked for now answers " << (probe.refresh() ? "secure" : "not secure") << "; "
                      << launcher.errorOutput() << editor.errorOutput();
}

}  // namespace
}  // namespace roridud
