#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// Every variable that chooses a QA mode, taken out of `environment`: the program starts as the tray application.
inline void withoutQAModeVariables(std::map<std::string, std::optional<std::string>>& environment) {
  for (const char* variable : {"RORIDUD_SYNTHETIC_QA", "RORIDUD_SYNTHETIC_QA_MANIFEST", "RORIDUD_AGENT_ISLAND_QA",
                               "RORIDUD_AGENT_ISLAND_QA_MANIFEST", "RORIDUD_BOUNDED_SESSION_RESOURCE_QA",
                               "RORIDUD_SIGNED_APP_OBSERVER_V2", "RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER"}) {
    environment[variable] = std::nullopt;
  }
}

// A suite whose tests start the real program under one X server of its own, started once for the suite.
// Qt and GLib are not instrumented: a roridud built for ThreadSanitizer reports their own locking as races, so
// these suites run under the other builds (the loop's executor, the concurrent part, is covered under
// ThreadSanitizer by MainExecutorTest).
class RealProgramOnXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !defined(__SANITIZE_THREAD__)
    xvfb = std::make_unique<XvfbDisplay>();
#endif
  }
  static void TearDownTestSuite() { xvfb.reset(); }

  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the program runs under the other builds";
#endif
    if (xvfb->display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb (scripts/install-deps installs it)");
  }

  static inline std::unique_ptr<XvfbDisplay> xvfb;
};

}  // namespace roridud::testing
