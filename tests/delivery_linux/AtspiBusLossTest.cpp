// The AT-SPI adapter on a desktop whose accessibility bus goes away while the program runs, as when a session's
// bus launcher ends before the programs on it, or whose registry stops answering. libatspi binds to one bus per
// process, so each suite here brings up a desktop of its own and never touches the shared one of the other suites
// (each suite runs as its own process).

#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

// Ending the focus watch hands libatspi's connections back to GLib's default context, and the library asks for its
// bus again to do so. With the bus gone it is given none, and passing that on aborted the whole process inside
// libdbus: a quit after the desktop's accessibility bus ended crashed the program.
TEST(AtspiBusLossTest, AFocusWatchEndsQuietlyAfterTheAccessibilityBusWentAway) {
  testing::AccessibilitySession session;
  if (!session.error().empty()) {
    if (testing::skipsAreFailures()) FAIL() << session.error();
    GTEST_SKIP() << session.error();
  }
  AtspiAccessibilityBackend backend(std::string(), testing::processBudget);
  ASSERT_TRUE(backend.isTrusted());
  auto watch = backend.watchFocusChanges([] {});
  ASSERT_TRUE(watch);

  session.endBuses();
  // Once the library has seen its connection close, it has no bus to give.
  ASSERT_TRUE(testing::eventually([] { return atspi_get_a11y_bus() == nullptr; }))
      << "libatspi still holds a connected accessibility bus";
  watch.reset();
  EXPECT_EQ(backend.watchFocusChanges([] {}), nullptr) << "a focus watch started without an accessibility bus";
}

// The process that owns the registry's name on this desktop's accessibility bus (started if it was not yet); 0
// when the bus does not say.
pid_t registryProcess() {
  const char* script =
      "/usr/bin/python3 -c \"import dbus\n"
      "launcher = dbus.SessionBus().get_object('org.a11y.Bus', '/org/a11y/bus')\n"
      "address = launcher.GetAddress(dbus_interface='org.a11y.Bus')\n"
      "bus = dbus.bus.BusConnection(address)\n"
      "ask = lambda method, signature, *arguments: bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', "
      "'org.freedesktop.DBus', method, signature, arguments)\n"
      "ask('StartServiceByName', 'su', 'org.a11y.atspi.Registry', 0)\n"
      "print(int(ask('GetConnectionUnixProcessID', 's', 'org.a11y.atspi.Registry')))\"";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(script, "r"), ::pclose);
  char line[32] = {};
  if (!pipe || std::fgets(line, sizeof line, pipe.get()) == nullptr) return 0;
  return static_cast<pid_t>(std::atol(line));
}

// A registry that stopped answering (a stopped or starved process) held the focus watch's registration for libdbus's
// 25 s, and the quit that ends the watch's owner with it: the library's bound applied only from its first call to an
// application on. A watch starts and ends within the bound's round trips, and follows the focus once it answers.
TEST(AtspiRegistrySilenceTest, AFocusWatchStartsAndEndsWithinTheBoundOnARegistryThatStoppedAnswering) {
  testing::AccessibilitySession session;
  if (!session.error().empty()) {
    if (testing::skipsAreFailures()) FAIL() << session.error();
    GTEST_SKIP() << session.error();
  }
  AtspiAccessibilityBackend backend;
  ASSERT_TRUE(backend.isTrusted());
  const pid_t registry = registryProcess();
  ASSERT_GT(registry, 0) << "the accessibility bus named no registry";

  ASSERT_EQ(::kill(registry, SIGSTOP), 0);
  auto watching = std::async(std::launch::async, [&backend] {
    auto watch = backend.watchFocusChanges([] {});
    watch.reset();
  });
  // Resumed before the watch's thread is waited for, whichever way this test ends.
  const auto resumeRegistry = [](const pid_t* stopped) { ::kill(*stopped, SIGCONT); };
  const std::unique_ptr<const pid_t, decltype(resumeRegistry)> resume(&registry, resumeRegistry);
  // Well under the 25 s, well over the bound's few round trips on a loaded machine.
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(12)), std::future_status::ready)
      << "the focus watch still waits on a registry that stopped answering";

  ::kill(registry, SIGCONT);
  EXPECT_NE(backend.watchFocusChanges([] {}), nullptr) << "no focus watch once the registry answered again";
}

}  // namespace
}  // namespace roridud
