// A second call at every point where a bridge operation waits on its runtime, its adapter or the application: it
// is refused at once (poisoned first, then in flight), never queued, changes nothing, and the reads meanwhile
// answer from the settled view. Each scenario is run once to enumerate its suspension points, then once per point
// with the second call made there from another thread.

#include <gtest/gtest.h>

#include <set>

#include "BridgeTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using BoundedSessionArbiter::ExplicitSessionControl;
using BoundedSessionArbiter::PrivacyBoundaryReason;
using BridgeCall = std::function<BoundedConversationBridgeResult(BridgeRig&)>;

// The optional is dereferenced unchecked, so a step built on this must follow one that leaves a
// turn current. In the scenarios that is startConversation, or a drain, completion or barge-in
// that opens the next turn.
BoundedConversationTurnHandle currentTurn(BridgeRig& rig) { return *rig.bridge->snapshot().currentTurn; }

BoundedConversationBridgeResult commit(BridgeRig& rig) { return rig.bridge->commitCapture(currentTurn(rig), true); }
BoundedConversationBridgeResult begin(BridgeRig& rig) {
  const auto turn = currentTurn(rig);
  return rig.bridge->beginSemanticPlayback({turn, "hello", correlation(turn)});
}
// The turn and the pending playback come from one snapshot, so they belong to the same state. A
// begin has to have gone through first, because pendingPlayback is dereferenced unchecked here and
// in drain.
BoundedConversationBridgeResult seal(BridgeRig& rig) {
  const auto snapshot = rig.bridge->snapshot();
  return rig.bridge->sealSemanticPlayback({*snapshot.currentTurn, "hello", "hi there",
                                           BoundedConversationTurnSurface::semanticVoice(*snapshot.pendingPlayback)});
}
BoundedConversationBridgeResult drain(BridgeRig& rig) {
  return rig.bridge->playbackDrained(drainOf(*rig.bridge->snapshot().pendingPlayback, 6'000));
}
BoundedConversationBridgeResult completeText(BridgeRig& rig) {
  return rig.bridge->completeTurn({currentTurn(rig), "hello", "hi", BoundedConversationTurnSurface::textOrSilent()});
}
// Claims a spoken surface without a begin or a seal before it: the correlation is derived from the
// turn itself, not read from pendingPlayback as seal does.
BoundedConversationBridgeResult completeSpoken(BridgeRig& rig) {
  const auto turn = currentTurn(rig);
  return rig.bridge->completeTurn(
      {turn, "hello", "hi", BoundedConversationTurnSurface::semanticVoice(correlation(turn))});
}

// The second calls, one per operation; whichever the point's number picks.
const std::vector<BridgeCall>& intrusions() {
  // The position in this list decides which call a point gets, so inserting an entry shifts the
  // pairing for later points. Several calls carry empty handles or an unrelated authority on
  // purpose: the refusal expected is still the in-flight or poisoned one, so it has to come before
  // any check of the arguments.
  static const std::vector<BridgeCall> calls = {
      [](BridgeRig& rig) { return rig.bridge->tick(); },
      [](BridgeRig& rig) { return rig.bridge->fnBargeIn(); },
      [](BridgeRig& rig) { return rig.bridge->stopExplicitly(ExplicitSessionControl::privacyPillStop); },
      [](BridgeRig& rig) { return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::secureInput); },
      [](BridgeRig& rig) { return rig.bridge->startConversation(authority(99)); },
      [](BridgeRig& rig) { return rig.bridge->commitCapture(BoundedConversationTurnHandle{}, true); },
      [](BridgeRig& rig) {
        return rig.bridge->beginSemanticPlayback({{}, "x", correlation(BoundedConversationTurnHandle{})});
      },
      [](BridgeRig& rig) { return rig.bridge->sealSemanticPlayback({}); },
      [](BridgeRig& rig) { return rig.bridge->completeTurn({}); },
      [](BridgeRig& rig) { return rig.bridge->playbackDrained(drainOf(correlation({}), 1)); },
  };
  return calls;
}

// The steps run in order on one rig, each relying on the state the one before it left. Prepare
// runs before the executor is armed and before the first step.
struct Scenario {
  const char* name;
  std::function<void(BridgeRig&)> prepare;
  std::vector<BridgeCall> steps;
};

std::vector<Scenario> scenarios() {
  return {
      {"a whole conversation",
       [](BridgeRig&) {},
       {[](BridgeRig& rig) { return rig.bridge->startConversation(authority(1)); }, commit, begin, seal, drain, commit,
        completeText, commit, [](BridgeRig& rig) { return rig.bridge->fnBargeIn(); }, commit, completeSpoken,
        [](BridgeRig& rig) { return rig.bridge->fnBargeIn(); }, [](BridgeRig& rig) { return rig.bridge->tick(); },
        [](BridgeRig& rig) { return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked); },
        [](BridgeRig& rig) {
          // The privacy boundary moved the authority generation on; the next start stands under the new one.
          return rig.bridge->startConversation(authority(2, rig.bridge->snapshot().authorityGeneration));
        },
        [](BridgeRig& rig) { return rig.bridge->stopExplicitly(ExplicitSessionControl::fnVoiceTurn); }}},
      {"rejected events and a runtime failure",
       [](BridgeRig&) {},
       {[](BridgeRig& rig) { return rig.bridge->startConversation(authority(1)); }, commit,
        [](BridgeRig& rig) {
          // The clock stays at 10 for the completeSpoken step after this one too, until the step
          // after that stores 5'000.
          rig.clock.ms->store(10);  // the reducer rejects a clock that ran backwards
          return begin(rig);
        },
        completeSpoken,
        [](BridgeRig& rig) {
          rig.clock.ms->store(5'000);
          // The effect is picked by its index in the variant, so reordering the alternatives would
          // make another effect fail. The hook stays installed for the tick that follows.
          rig.app.editApply = [](const auto& request, auto& receipt) {
            if (request.effect.value.index() == 1) receipt.reset();
          };
          return completeText(rig);
        },
        [](BridgeRig& rig) { return rig.bridge->tick(); }}},
      {"a poisoning",
       [](BridgeRig& rig) { rig.identities.stuck->store(true); },
       {[](BridgeRig& rig) { return rig.bridge->startConversation(authority(1)); },
        [](BridgeRig& rig) { return rig.bridge->tick(); }}},
  };
}

// What two runs of a scenario are compared by: one result per step, and the names of the
// suspension points in the order they were met.
struct ScenarioRun {
  std::vector<BoundedConversationBridgeResult> results;
  std::vector<std::string> points;
  std::size_t refusedAsPoisoned = 0;
};

// Runs the scenario on a fresh bridge, with the second call at point `at` (none: no second call).
ScenarioRun runScenario(const Scenario& scenario, std::optional<std::size_t> at) {
  BridgeRig rig;
  scenario.prepare(rig);
  ScenarioRun out;
  BoundedConversationBridgeSnapshot settled;
  std::optional<BoundedConversationBridgeSnapshot> observed;
  std::optional<BoundedConversationBridgeResult> intruded;
  // The callback holds these locals by reference, so they are declared before it and live until
  // the run ends. It dereferences `at`, which is sound because it is meant to run only when a
  // point was given.
  rig.executor.drive(at, [&] {
    observed = rig.bridge->snapshot();
    (void)rig.bridge->privacyPill();
    (void)rig.bridge->currentCaptureLease();
    // History can be asked for only with a turn to name. A context error counts as an answer here;
    // what matters is that the read returns while an operation is waiting.
    if (settled.currentTurn) {
      try {
        (void)rig.bridge->historyForCurrentTurn(*settled.currentTurn);
      } catch (BoundedConversationContextError) {
      }
    }
    // Points beyond the list wrap around: with ten calls, point 13 gives 13 % 10 = 3, the privacy
    // boundary.
    intruded = intrusions()[*at % intrusions().size()](rig);
  });
  for (const auto& step : scenario.steps) {
    // Taken anew before every step, since the chosen point may fall in any of them and the
    // callback compares against the state just before its own operation.
    settled = rig.bridge->snapshot();
    out.results.push_back(step(rig));
    // Still empty when the point was not reached during this step, and throughout a baseline run.
    // The callback fills `intruded` along with `observed`, so past this line both can be
    // dereferenced.
    if (!observed) continue;
    // What a read saw meanwhile: the view before the operation, the one it settled into, or a poisoning.
    const auto& after = out.results.back().snapshot;
    EXPECT_TRUE(*observed == settled || *observed == after || observed->poisonedReasonCode)
        << "a read saw the middle of an operation";
    const std::string expected =
        observed->poisonedReasonCode ? "poisoned:" + *observed->poisonedReasonCode : "operationInFlight";
    EXPECT_EQ(failureName(*intruded), expected);
    if (observed->poisonedReasonCode) ++out.refusedAsPoisoned;
    // Cleared so that later steps are not checked again against an observation that belongs to
    // this one.
    observed.reset();
  }
  out.points = rig.executor.points();
  return out;
}

TEST(Interleaving, ASecondCallAtEverySuspensionPointIsRefusedAndChangesNothing) {
  std::set<std::string> seen;
  std::size_t poisonedRefusals = 0;
  for (const auto& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    // The undisturbed run supplies both the number of points and the expected results. A scenario
    // with n points is therefore run n + 1 times, each on a fresh rig.
    const ScenarioRun baseline = runScenario(scenario, std::nullopt);
    seen.insert(baseline.points.begin(), baseline.points.end());
    for (std::size_t at = 0; at < baseline.points.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "second call at point " << at << " (" << baseline.points[at] << ")");
      const ScenarioRun interrupted = runScenario(scenario, at);
      EXPECT_EQ(interrupted.points, baseline.points);
      // An assertion rather than an expectation, because the loop below indexes both lists by the
      // same i.
      ASSERT_EQ(interrupted.results.size(), baseline.results.size());
      for (std::size_t i = 0; i < baseline.results.size(); ++i) {
        EXPECT_EQ(interrupted.results[i], baseline.results[i]) << "step " << i;
      }
      poisonedRefusals += interrupted.refusedAsPoisoned;
    }
  }
  // Every suspension point the conversation bridge has, so that a new one cannot go untested.
  const std::set<std::string> every = {
      "start.runtime_snapshot", "start.runtime_event", "commit.runtime_snapshot", "commit.runtime_event",
      "thinking_identity.runtime_snapshot", "begin_playback.adapter_register", "begin_playback.runtime_event",
      "begin_playback.adapter_clear", "seal.runtime_snapshot", "complete.adapter_register",
      "complete.runtime_event", "complete.adapter_clear", "drain.runtime_event", "drain.adapter_clear",
      "next_turn.adapter_take", "next_turn.runtime_snapshot", "next_turn.runtime_event",
      "barge_in.runtime_snapshot", "barge_in.runtime_event", "barge_in.adapter_clear", "tick.runtime_event",
      "privacy.runtime_event", "stop.runtime_snapshot", "stop.runtime_event", "closeout.adapter_reset",
      "runtime_failure.runtime_snapshot", "runtime_failure.adapter_reset", "poison.runtime_snapshot",
      "poison.runtime_revoke", "poison.adapter_reset", "port.apply", "port.mute"};
  // Equality fails both ways: on a point missing from the list, and on a listed one that no
  // scenario reaches any more.
  EXPECT_EQ(seen, every);
  // Without this the poisoned branch in runScenario could go unused and the test would still pass.
  EXPECT_GT(poisonedRefusals, 0u) << "no second call met a poisoning in progress";
}

}  // namespace
}  // namespace roridud
