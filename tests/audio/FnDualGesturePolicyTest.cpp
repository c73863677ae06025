/*
 * Feeds timed key presses and releases to FnDualGesturePolicy and checks both the action it
 * answers and the phase it is left in. A short press latches the capture until a second press
 * finishes it, while a long one finishes on its release. The steps of a case depend on each other,
 * as each starts from the phase the one before it left. The last test sets the policy's counter
 * and phase directly to reach the end of the id range.
 */
#include "audio/FnDualGesturePolicy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace roridud {
namespace {

using Action = FnDualGesturePolicy::Action;
using Phase = FnDualGesturePolicy::Phase;
using Trigger = FnDualGesturePolicy::FinishTrigger;
using Origin = ModifierFlagsInterpreter::ReleaseOrigin;

// One edge fed to the policy and what it must answer.
struct GestureStep {
  // Selects which policy method the step calls, and with it which of the two fields below is used.
  enum class Edge { press, release } edge;
  double at;
  bool captureActive = true;          // presses
  Origin origin = Origin::physical;   // releases
  // Empty means that the policy must answer nothing, which is checked like any other answer.
  std::optional<Action> expected;
  Phase phaseAfter;
};

// The release origin is only a filler, as a press never reads it.
GestureStep pressAt(double at, std::optional<Action> expected, Phase after, bool captureActive = true) {
  return {GestureStep::Edge::press, at, captureActive, Origin::physical, expected, after};
}
// The capture flag is a filler here. The origin defaults to a physical release, so a synthesized
// one has to be named.
GestureStep releaseAt(double at, std::optional<Action> expected, Phase after, Origin origin = Origin::physical) {
  return {GestureStep::Edge::release, at, true, origin, expected, after};
}

struct GestureCase {
  const char* name;
  std::vector<GestureStep> steps;
};

TEST(FnDualGesturePolicyTest, GestureTables) {
  // The limit between tap and hold is 0.35 seconds, with the limit itself counted as a hold: 5.00
  // to 5.20 latches, 5.00 to 6.00 finishes. The two boundary cases press at 0.0 so that the
  // subtraction is exact and 0.35 stays 0.35. A synthesized release never latches, however short
  // the press was, and a release dated before its press is treated the same way.
  const std::vector<GestureCase> cases = {
      {"tap latches, second tap finishes, its release returns to idle",
       {pressAt(5.00, Action::begin(1), Phase::pressed(1, 5.00)),
        releaseAt(5.20, Action::latch(1), Phase::latched(1)),
        pressAt(9.00, Action::finish(1, Trigger::secondTap), Phase::stoppingOnSecondTap(1)),
        releaseAt(9.10, std::nullopt, Phase::idle())}},
      {"hold finishes on release",
       {pressAt(5.00, Action::begin(1), Phase::pressed(1, 5.00)),
        releaseAt(6.00, Action::finish(1, Trigger::holdRelease), Phase::idle())}},
      {"a press lasting exactly the maximum is a hold",
       {pressAt(0.0, Action::begin(1), Phase::pressed(1, 0.0)),
        releaseAt(0.35, Action::finish(1, Trigger::holdRelease), Phase::idle())}},
      {"a press just under the maximum is a tap",
       {pressAt(0.0, Action::begin(1), Phase::pressed(1, 0.0)),
        releaseAt(0.349, Action::latch(1), Phase::latched(1))}},
      {"a synthesized release of a short press finishes instead of latching",
       {pressAt(1.0, Action::begin(1), Phase::pressed(1, 1.0)),
        releaseAt(1.1, Action::finish(1, Trigger::synthesizedRelease), Phase::idle(), Origin::synthesizedResync)}},
      {"a release earlier than its press counts as synthesized",
       {pressAt(2.0, Action::begin(1), Phase::pressed(1, 2.0)),
        releaseAt(1.9, Action::finish(1, Trigger::synthesizedRelease), Phase::idle())}},
      {"a stray physical release keeps the latch; a synthesized one finishes it",
       {pressAt(1.0, Action::begin(1), Phase::pressed(1, 1.0)),
        releaseAt(1.1, Action::latch(1), Phase::latched(1)),
        releaseAt(2.0, std::nullopt, Phase::latched(1)),
        releaseAt(3.0, Action::finish(1, Trigger::synthesizedRelease), Phase::idle(), Origin::synthesizedResync)}},
      {"latched with the capture gone: the press begins a new gesture",
       {pressAt(1.0, Action::begin(1), Phase::pressed(1, 1.0)),
        releaseAt(1.1, Action::latch(1), Phase::latched(1)),
        pressAt(4.0, Action::begin(2), Phase::pressed(2, 4.0), /*captureActive=*/false)}},
      {"presses while pressed or stopping change nothing",
       {pressAt(1.0, Action::begin(1), Phase::pressed(1, 1.0)),
        pressAt(1.5, std::nullopt, Phase::pressed(1, 1.0)),
        releaseAt(1.6, Action::finish(1, Trigger::holdRelease), Phase::idle()),
        pressAt(2.0, Action::begin(2), Phase::pressed(2, 2.0)),
        releaseAt(2.1, Action::latch(2), Phase::latched(2)),
        pressAt(3.0, Action::finish(2, Trigger::secondTap), Phase::stoppingOnSecondTap(2)),
        pressAt(3.1, std::nullopt, Phase::stoppingOnSecondTap(2))}},
      {"a release while idle answers nothing",
       {releaseAt(1.0, std::nullopt, Phase::idle()),
        releaseAt(1.0, std::nullopt, Phase::idle(), Origin::synthesizedResync)}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new policy for each case, so gesture ids start at 1 again and no phase leaks in from the
    // case before.
    FnDualGesturePolicy policy;
    for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
      const auto& step = testCase.steps[i];
      // A press passes on whether a capture is running, which decides if a press on a latched
      // gesture finishes it or begins a new one. A release passes its origin.
      const auto answer = step.edge == GestureStep::Edge::press ? policy.press(step.at, step.captureActive)
                                                                 : policy.release(step.at, step.origin);
      EXPECT_EQ(answer, step.expected) << "step " << i;
      // Checked even when the answer is empty, since an ignored edge must also leave the phase
      // alone.
      EXPECT_EQ(policy.phase, step.phaseAfter) << "step " << i;
    }
  }
}

TEST(FnDualGesturePolicyTest, GestureIdsWrapToOneAndSurviveAReset) {
  FnDualGesturePolicy policy;
  // A press advances the counter before using it, so one below the maximum yields the maximum
  // itself, and the press after that has to wrap.
  policy.nextGestureID = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(policy.press(1, true), Action::begin(std::numeric_limits<std::uint64_t>::max()));
  policy.phase = Phase::idle();  // the owner voids the gesture
  EXPECT_EQ(policy.press(2, true), Action::begin(1)) << "0 is never an id";
  // Returning to idle by hand stands in for a release, because a press while pressed would be
  // ignored and give no id.
  policy.phase = Phase::idle();
  EXPECT_EQ(policy.press(3, true), Action::begin(2)) << "a reset phase never resets the counter";
}

}  // namespace
}  // namespace roridud
