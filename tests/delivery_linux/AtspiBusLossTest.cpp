// The AT-SPI adapter on a desktop whose accessibility bus goes away while the program runs, as when a session's
// bus launcher ends before the programs on it. libatspi binds to one bus per process, so this suite brings up a
// desktop of its own and never touches the shared one of the other suites (each suite runs as its own process).

#include <gtest/gtest.h>

#include <atspi/atspi.h>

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

}  // namespace
}  // namespace roridud
