#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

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
