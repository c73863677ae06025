#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"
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
// the adapter sees that field focused in the frontmost application.
inline std::unique_ptr<ChildProgram> startTestEditor(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{RORIDUD_TEST_EDITOR};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto editor = std::make_unique<ChildProgram>(command, linuxDesktop().session.childEnvironment());
  EXPECT_TRUE(editor->waitForLine("ready", processBudget)) << editor->errorOutput();
  AtspiAccessibilityBackend& backend = *linuxDesktop().backend;
  const auto bound = std::chrono::steady_clock::now() + processBudget;
  while (std::chrono::steady_clock::now() < bound) {
    const auto application = backend.frontmostApplication();
    if (application && application->pid == editor->pid() && backend.focusedElement(application->pid)) break;
    std::this_thread::yield();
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
