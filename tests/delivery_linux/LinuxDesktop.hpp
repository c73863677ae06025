#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// One private desktop and one AT-SPI adapter for the whole test program: libatspi binds to the first bus it
// meets, once per process.
struct LinuxDesktop {
  AccessibilitySession session;
  std::unique_ptr<AtspiAccessibilityBackend> backend;
};

inline LinuxDesktop& linuxDesktop() {
  static LinuxDesktop* desktop = [] {
    auto* made = new LinuxDesktop();
    // Calls into the desktop's programs get the tests' process budget rather than the production bound.
    if (made->session.error().empty()) {
      made->backend = std::make_unique<AtspiAccessibilityBackend>(std::string(), processBudget);
    }
    return made;
  }();
  return *desktop;
}

// Starts the test editor with `field` focused (arguments after the field as the editor takes them) and waits until
// the adapter sees that field focused in the frontmost application. When it is not, the test ends at once (a throw
// ends a test body in GoogleTest) with what was seen: every later step would only wait on a desktop that is not there.
inline std::unique_ptr<ChildProgram> startTestEditor(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{RORIDUD_TEST_EDITOR};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto editor = std::make_unique<ChildProgram>(command, linuxDesktop().session.childEnvironment());
  if (!editor->waitForLine("ready", processBudget)) {
    throw std::runtime_error("the test editor never said it was ready: " + editor->errorOutput());
  }
  AtspiAccessibilityBackend& backend = *linuxDesktop().backend;
  std::optional<AccessibilityApplication> seen;
  const bool focused = eventually([&] {
    seen = backend.frontmostApplication();
    return seen && seen->pid == editor->pid() && backend.focusedElement(seen->pid);
  });
  if (!focused) {
    throw std::runtime_error("the editor's field was never seen focused: frontmost pid " +
                             (seen ? std::to_string(seen->pid) : std::string("none")) + ", editor pid " +
                             std::to_string(editor->pid()) + "; " + editor->errorOutput());
  }
  return editor;
}

// Shuts the desktop down at exit, after every test ran.
class LinuxDesktopEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { delete &linuxDesktop(); }
};

}  // namespace roridud::testing

// Fails under CI, skips elsewhere, when the desktop could not start.
#define RORIDUD_REQUIRE_LINUX_DESKTOP()                                                   \
  do {                                                                                     \
    const std::string& desktopError = ::roridud::testing::linuxDesktop().session.error(); \
    if (!desktopError.empty()) {                                                           \
      if (::roridud::testing::skipsAreFailures()) FAIL() << desktopError;                  \
      GTEST_SKIP() << desktopError;                                                        \
    }                                                                                      \
  } while (false)
