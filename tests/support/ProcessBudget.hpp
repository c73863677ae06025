#pragma once

#include <chrono>

namespace roridud::testing {

// How long a test lets a process or desktop program it started take to do its part (start, get ready, answer,
// end) when time is not what the test is about. A passing test never waits this long: the bound only ends a
// test that fails. A loaded machine (a parallel test run beside other builds) takes seconds for what a quiet one
// does in milliseconds (a full parallel run beside a processor hog on every core took over a minute to show a Qt
// window), so the bound is far above both; a test about a time limit sets that limit itself.
inline constexpr std::chrono::seconds processBudget{180};
inline constexpr double processBudgetSeconds = 180.0;

}  // namespace roridud::testing
