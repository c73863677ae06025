/*
 * Checks how raw key states with times become press and release events. A release that comes less
 * than 0.08 s after its press is held back as possible chatter, then either cancelled by a new
 * press, closed by a later one, or confirmed by a flush. Times are plain numbers passed in, so no
 * clock is involved.
 */
#include "audio/ModifierFlagsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace roridud {
namespace {

using Event = ModifierFlagsInterpreter::Event;
using FlagsOrigin = ModifierFlagsInterpreter::ReleaseOrigin;

// An empty expected list means the observation must report nothing.
struct ObserveStep {
  bool down;
  double at;
  std::vector<Event> expected;
};

struct ObserveCase {
  const char* name;
  std::vector<ObserveStep> steps;
};

TEST(ModifierFlagsInterpreterTest, ObservationTables) {
  // The window runs from the press, not from the release. In the first case the release at 10.03
  // is held and the press at 10.05 cancels it; in the second, 10.12 lies beyond 10.08, so the
  // release is reported with its own time, 10.03, ahead of the new press.
  const std::vector<ObserveCase> cases = {
      {"bounce inside the window reports one press and the last release",
       {{true, 10.00, {Event::fnPressed(10.00)}},
        {false, 10.03, {}},
        {true, 10.05, {}},
        {false, 10.50, {Event::fnReleased(10.50, FlagsOrigin::physical)}}}},
      {"a press after the window closes the pending release first",
       {{true, 10.00, {Event::fnPressed(10.00)}},
        {false, 10.03, {}},
        {true, 10.12, {Event::fnReleased(10.03, FlagsOrigin::physical), Event::fnPressed(10.12)}}}},
      {"an unchanged state reports nothing",
       {{true, 1.0, {Event::fnPressed(1.0)}}, {true, 1.5, {}}, {false, 2.0, {Event::fnReleased(2.0, FlagsOrigin::physical)}},
        {false, 2.5, {}}}},
      {"a key-up with no press reported reports nothing", {{false, 1.0, {}}}},
      {"a release at exactly the window is not held back",
       {{true, 0.0, {Event::fnPressed(0.0)}}, {false, 0.08, {Event::fnReleased(0.08, FlagsOrigin::physical)}}}},
      {"a release earlier than its press is not held back",
       {{true, 5.0, {Event::fnPressed(5.0)}}, {false, 4.99, {Event::fnReleased(4.99, FlagsOrigin::physical)}}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // State carries over between the steps of a case, but not between cases.
    ModifierFlagsInterpreter interpreter;
    for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
      const auto& step = testCase.steps[i];
      EXPECT_EQ(interpreter.observe(step.down, step.at), step.expected) << "step " << i;
    }
  }
}

TEST(ModifierFlagsInterpreterTest, APressWhileOneIsReportedClosesTheLostRelease) {
  ModifierFlagsInterpreter interpreter;
  interpreter.observe(true, 1.0);
  interpreter.fnIsDown = false;  // the key-up edge was never seen
  // The real release time is unknown, so the release takes the time of the new press and comes
  // before it, keeping presses and releases paired.
  EXPECT_EQ(interpreter.observe(true, 3.0),
            (std::vector<Event>{Event::fnReleased(3.0, FlagsOrigin::physical), Event::fnPressed(3.0)}));
}

TEST(ModifierFlagsInterpreterTest, FlushReleasesOnlyOnceTheWindowFromThePressHasPassed) {
  ModifierFlagsInterpreter interpreter;
  interpreter.observe(true, 10.00);
  interpreter.observe(false, 10.03);
  EXPECT_EQ(interpreter.flushPendingRelease(10.07), std::nullopt);
  EXPECT_TRUE(interpreter.pendingReleaseAt.has_value()) << "too early changes nothing";
  // The flush time decides whether the release is due, but the event carries the time of the edge,
  // 10.03.
  EXPECT_EQ(interpreter.flushPendingRelease(10.08), Event::fnReleased(10.03, FlagsOrigin::physical));
  EXPECT_FALSE(interpreter.heldReported);
  EXPECT_EQ(interpreter.flushPendingRelease(10.2), std::nullopt) << "only once";

  ModifierFlagsInterpreter downAgain;
  downAgain.observe(true, 1.0);
  downAgain.observe(false, 1.02);
  downAgain.fnIsDown = true;  // seen down again by a resynchronization
  // With the key down again the pending release is dropped rather than reported, even though the
  // window has long passed.
  EXPECT_EQ(downAgain.flushPendingRelease(2.0), std::nullopt);
  EXPECT_FALSE(downAgain.pendingReleaseAt.has_value());
  EXPECT_TRUE(downAgain.heldReported) << "the press stays open";
}

}  // namespace
}  // namespace roridud
