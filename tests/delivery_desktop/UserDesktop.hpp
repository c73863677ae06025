#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/Eventually.hpp"

namespace roridud::testing {

// One private desktop for the whole test program whose accessibility is what the desktop says (off until
// someone switches it on), with one AT-SPI adapter: libatspi binds to the first bus it meets, once per process.
struct UserDesktop {
  AccessibilitySession session{AccessibilitySession::QtAccessibility::asTheDesktopSays};
  std::unique_ptr<AtspiAccessibilityBackend> backend;
};

inline UserDesktop& userDesktop() {
  static UserDesktop* desktop = [] {
    auto* made = new UserDesktop();
    if (made->session.error().empty()) made->backend = std::make_unique<AtspiAccessibilityBackend>();
    return made;
  }();
  return *desktop;
}

// Shuts the desktop down at exit, after every test ran.
class UserDesktopEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { delete &userDesktop(); }
};

// Sets the desktop's accessibility switch as another program would, through the bus launcher's property.
inline bool setDesktopAccessibility(bool enabled) { return userDesktop().session.setDesktopAccessibility(enabled); }

}  // namespace roridud::testing

// Fails under CI, skips elsewhere, when the desktop could not start.
#define RORIDUD_REQUIRE_USER_DESKTOP()                                                    \
  do {                                                                                     \
    const std::string& desktopError = ::roridud::testing::userDesktop().session.error();  \
    if (!desktopError.empty()) {                                                           \
      if (::roridud::testing::skipsAreFailures()) FAIL() << desktopError;                  \
      GTEST_SKIP() << desktopError;                                                        \
    }                                                                                      \
  } while (false)
