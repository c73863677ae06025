#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace roridud::testing {

// True when the run is a CI run (CI=true), where something a test needs but could not start is a failure.
inline bool runningInCI() {
  const char* value = std::getenv("CI");
  return value != nullptr && std::string_view(value) == "true";
}

}  // namespace roridud::testing

// Skips the test because something it needs (a daemon, a display) could not start; in CI the same condition
// fails the test, so a machine that cannot run it does not pass silently. Use inside a TEST body only.
#define RORIDUD_SKIP_UNLESS_STARTED(message)          \
  do {                                                \
    if (::roridud::testing::runningInCI()) {          \
      FAIL() << "could not start in CI: " << message; \
    }                                                 \
    GTEST_SKIP() << message;                          \
  } while (false)
