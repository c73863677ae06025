#include <gtest/gtest.h>

#include "UserDesktop.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kUserDesktopTearDown =
    ::testing::AddGlobalTestEnvironment(new testing::UserDesktopEnvironment());

// With the desktop's accessibility off, a Qt application exposes no focused text, so nothing could ever be
// delivered into it; once the launch has switched it on, a Qt application started afterwards is captured
// without any variable forced into its environment. (Qt reads the switch when it starts: applications already
// running stay unexposed until restarted.)
TEST(DesktopAccessibilitySwitchTest, TheLaunchSwitchMakesQtEditorsExposeTheirFocusedText) {
  RORIDUD_REQUIRE_USER_DESKTOP();
  ASSERT_TRUE(testing::setDesktopAccessibility(false));
  AtspiAccessibilityBackend& backend = *testing::userDesktop().backend;
  const DebianPackageCodeIdentityInspector inspector;
  const auto frontmost = [&](const testing::ChildProgram& program) {
    return testing::eventually([&] {
      const auto application = backend.frontmostApplication();
      return application && application->pid == program.pid();
    });
  };

  testing::ChildProgram before({RORIDUD_TEST_EDITOR, "area", "typed before", "5"},
                               testing::userDesktop().session.childEnvironment());
  ASSERT_TRUE(before.waitForLine("ready", testing::processBudget)) << before.errorOutput();
  ASSERT_TRUE(frontmost(before));
  EXPECT_FALSE(testing::eventually([&] { return backend.focusedElement(before.pid()) != nullptr; }, {.within = 3s}))
      << "with the desktop's accessibility off, the editor exposes no focused text";
  EXPECT_FALSE(TargetFingerprint::capture(backend, inspector));

  ASSERT_TRUE(backend.requestTrust());
  testing::ChildProgram after({RORIDUD_TEST_EDITOR, "area", "typed after", "3"},
                              testing::userDesktop().session.childEnvironment());
  ASSERT_TRUE(after.waitForLine("ready", testing::processBudget)) << after.errorOutput();
  ASSERT_TRUE(frontmost(after));
  std::optional<TargetFingerprint> target;
  EXPECT_TRUE(testing::eventually([&] {
    target = TargetFingerprint::capture(backend, inspector);
    return target.has_value();
  })) << after.errorOutput();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pid, after.pid());
  EXPECT_EQ(target->role, "AXTextArea");
  EXPECT_EQ(target->selectionLocation, 3);
}

}  // namespace
}  // namespace roridud
