#pragma once

#include <memory>

#include "platform/linux/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"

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
    if (made->session.error().empty()) made->backend = std::make_unique<AtspiAccessibilityBackend>();
    return made;
  }();
  return *desktop;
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
