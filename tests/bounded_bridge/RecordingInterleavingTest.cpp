// A second call at every point where a recording bridge operation waits on its runtime, its adapter or the
// application: it is refused at once (poisoned first, then in flight), never queued, and changes nothing; the
// reads meanwhile answer. Each scenario is run once to enumerate its suspension points, then once per point with
// the second call made there from another thread.

#include <gtest/gtest.h>

#include <set>

#include "RecordingTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using BoundedSessionArbiter::ExplicitSessionControl;
using BoundedSessionArbiter::PrivacyBoundaryReason;
using RecordingCall = std::function<BoundedRecordingBridgeResult(RecordingRig&)>;

// Session and generation are read from the rig at the moment of the call, so the same helper
// serves the first recording and the one started after a privacy boundary. The grant number is 500
// each time.
BoundedRecordingSTTEgressAuthority sttGrant(RecordingRig& rig) {
  return {rig.session(), CountingIdentities::uuid(500), rig.generation(), "scope-1", "review-1"};
}

// The calls made as the second one. A run picks its entry by the suspension point's index modulo
// the list's length, so with eleven entries point 12 gets entry 1, the start. Adding or reordering
// entries changes which call meets which point.
const std::vector<RecordingCall>& recordingIntrusions() {
  static const std::vector<RecordingCall> calls = {
      [](RecordingRig& rig) { return rig.bridge->tick(); },
      [](RecordingRig& rig) { return rig.bridge->startRecording(recordingAuthority(99)); },
      [](RecordingRig& rig) { return rig.bridge->noteVoicedAudio(rig.current()); },
      [](RecordingRig& rig) { return rig.bridge->checkpointNow(rig.current()); },
      [](RecordingRig& rig) { return rig.bridge->pause(rig.session(), kGeneration, ExplicitSessionControl::fnVoiceTurn); },
      [](RecordingRig& rig) { return rig.bridge->resume(rig.session(), kGeneration, ExplicitSessionControl::fnVoiceTurn); },
      [](RecordingRig& rig) {
        return rig.bridge->stopExplicitly(rig.session(), kGeneration, ExplicitSessionControl::privacyPillStop);
      },
      [](RecordingRig& rig) {
        // The generation comes from the snapshot, which still answers while an operation is
        // suspended.
        return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::secureInput,
                                                rig.bridge->snapshot().authorityGeneration);
      },
      [](RecordingRig& rig) { return rig.bridge->updateGatewaySTTEgress(sttGrant(rig)); },
      [](RecordingRig& rig) { return rig.bridge->disableGatewaySTTEgress(rig.session(), kGeneration); },
      [](RecordingRig& rig) {
        // Grant 700 is used by no scenario, so this request cannot be mistaken for the scenario's
        // own analysis under grant 600.
        return rig.bridge->requestAnalysis({"archive", CountingIdentities::uuid(700), kGeneration, "s", "r"});
      },
  };
  return calls;
}

struct RecordingScenario {
  const char* name;
  // Runs once on the new rig before any step. Its work gives no result and is not compared.
  std::function<void(RecordingRig&)> prepare;
  // Run in order on one rig, one result each; a later step may rely on what an earlier one left
  // behind.
  std::vector<RecordingCall> steps;
  // The state the bridge starts from; none: the initial one.
  std::function<BoundedSessionArbiter::State()> state = {};
};

// Together these must reach every name in the list at the end of the test. A suspension point
// added to the bridge needs a scenario that passes through it as well as an entry there.
std::vector<RecordingScenario> recordingScenarios() {
  const RecordingCall start = [](RecordingRig& rig) { return rig.bridge->startRecording(recordingAuthority(1)); };
  const RecordingCall byTick = [](RecordingRig& rig) { return rig.checkpointByTick(); };
  return {
      {"a whole recording",
       [](RecordingRig&) {},
       {start, [](RecordingRig& rig) { return rig.bridge->noteVoicedAudio(rig.current()); },
        [](RecordingRig& rig) {
          // The clock is set to 60,000 ms, not moved on by that much, so the step does not depend
          // on how long the earlier ones took.
          rig.clock.ms->store(60'000);
          return rig.bridge->tick();
        },
        byTick, [](RecordingRig& rig) { return rig.bridge->checkpointNow(rig.current()); },
        [](RecordingRig& rig) { return rig.bridge->pause(rig.session(), kGeneration, ExplicitSessionControl::fnVoiceTurn); },
        [](RecordingRig& rig) { return rig.bridge->resume(rig.session(), kGeneration, ExplicitSessionControl::fnVoiceTurn); },
        [](RecordingRig& rig) { return rig.bridge->updateGatewaySTTEgress(sttGrant(rig)); }, byTick,
        [](RecordingRig& rig) { return rig.bridge->disableGatewaySTTEgress(rig.session(), kGeneration); },
        [](RecordingRig& rig) {
          return rig.bridge->stopExplicitly(rig.session(), kGeneration, ExplicitSessionControl::privacyPillStop);
        },
        [](RecordingRig& rig) {
          // The identifier is made during the run and can only be read back. at(0) throws if the
          // stop before it retained no archive, so this step has to follow the stop.
          const auto archive = rig.bridge->snapshot().retainedArchives.at(0).archiveID;
          return rig.bridge->requestAnalysis({archive, CountingIdentities::uuid(600), kGeneration, "scope", "review"});
        },
        [](RecordingRig& rig) {
          return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked, kGeneration);
        },
        [](RecordingRig& rig) {
          // The second recording takes the generation from the snapshot, because the boundary just
          // applied may have moved it away from kGeneration.
          return rig.bridge->startRecording(recordingAuthority(2, rig.bridge->snapshot().authorityGeneration));
        },
        [](RecordingRig& rig) {
          rig.app.sttSubmissions.clear();
          return rig.bridge->updateGatewaySTTEgress(sttGrant(rig));
        },
        [](RecordingRig& rig) {
          // This boundary falls on a running recording with a speech-to-text grant in place,
          // whereas the one before came after the recording had been stopped.
          return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::systemSleep,
                                                  rig.bridge->snapshot().authorityGeneration);
        }}},
      {"a checkpoint whose seal fails",
       [](RecordingRig&) {},
       {start,
        [](RecordingRig& rig) {
          // Resetting the receipt makes the application answer the seal with nothing. The hook
          // goes in after the start, so the recording is already running when its checkpoint
          // fails.
          rig.app.editSeal = [](const auto&, auto& receipt) { receipt.reset(); };
          return rig.checkpointByTick();
        },
        [](RecordingRig& rig) { return rig.bridge->tick(); }}},
      {"a rotation the application refuses",
       [](RecordingRig& rig) {
         // Only a rotation loses its receipt. The capture start still gets its own, so the
         // recording begins normally and fails when the checkpoint tries to move to the next
         // segment.
         rig.app.editApply = [](const BoundedRecordingAppEffectRequest& request, auto& receipt) {
           if (std::holds_alternative<BoundedRecordingAppEffect::RotateCapture>(request.effect.value)) receipt.reset();
         };
       },
       {start, byTick, [](RecordingRig& rig) { return rig.bridge->tick(); }}},
      {"thirty minutes without voice",
       [](RecordingRig&) {},
       {start,
        [](RecordingRig& rig) {
          // Thirty minutes are 1,800,000 ms; counted from 1,000 the clock stands at 1,801,000 when
          // the tick comes.
          rig.clock.ms->store(1'000 + 1'800'000);
          return rig.bridge->tick();
        }}},
      {"identities exhausted", [](RecordingRig& rig) { rig.identities.stuck->store(true); }, {start}},
      // The settled recording is of an older authority generation than the state it is in: the bridge, which
      // controls a recording by its own generation, lets the grant through, and the core, which holds the state's,
      // refuses it; the grant is registered, refused, and withdrawn.
      {"a speech-to-text grant the core refuses",
       [](RecordingRig&) {},
       {[](RecordingRig& rig) { return rig.bridge->tick(); },
        [](RecordingRig& rig) {
          // The grant's generation equals the recording's and is one below the state's, so it
          // passes the bridge's check and fails the core's. This is how the scenario gets from
          // registering the grant to withdrawing it.
          return rig.bridge->updateGatewaySTTEgress(
              {rig.session(), CountingIdentities::uuid(500), kGeneration, "scope-1", "review-1"});
        }},
       [] {
         // The state is one generation ahead while the recording inside it is built with
         // kGeneration. Making the two equal would let the core accept the grant, and the
         // withdrawal would no longer be reached.
         auto state = initialState(kGeneration + 1);
         state.activeSession = BoundedSessionArbiter::RecordingState{state.ownerID,
                                              BoundedSessionArbiter::SessionID{CountingIdentities::uuid(4).lowercaseString()},
                                              kGeneration,
                                              BoundedSessionArbiter::Instant{1'000},
                                              BoundedSessionArbiter::Instant{1'000},
                                              BoundedSessionArbiter::RecordingPhase::paused(1),
                                              {},
                                              std::nullopt};
         return state;
       }},
  };
}

struct RecordingScenarioRun {
  std::vector<BoundedRecordingBridgeResult> results;
  // The names of the suspension points in the order they were reached. A point's position here is
  // the index at which the second call can be placed.
  std::vector<std::string> points;
  std::size_t refusedAsPoisoned = 0;
};

// Builds everything anew, so two runs of a scenario differ only in the second call. Without an
// index no second call is made, and the run serves as the baseline.
RecordingScenarioRun runRecordingScenario(const RecordingScenario& scenario, std::optional<std::size_t> at) {
  RecordingRig rig(scenario.state ? scenario.state() : initialState());
  scenario.prepare(rig);
  RecordingScenarioRun out;
  // Also the sign that the second call happened during the step just run: it is empty before and
  // is emptied again after the checks.
  std::optional<BoundedRecordingBridgeSnapshot> observed;
  std::optional<BoundedRecordingBridgeResult> intruded;
  // Set up before the first step, since a point may be reached in any of them. The callback reads
  // the index without testing it, so it must not run when there is none.
  rig.executor.drive(at, [&] {
    // Read before the second call, so the poison reason that decides the expected refusal is the
    // one in force when that call arrives.
    observed = rig.bridge->snapshot();
    (void)rig.bridge->privacyPill();
    intruded = recordingIntrusions()[*at % recordingIntrusions().size()](rig);
  });
  for (const auto& step : scenario.steps) {
    const auto before = rig.bridge->snapshot();
    out.results.push_back(step(rig));
    // The second call did not fall in this step, so there is nothing to compare.
    if (!observed) continue;
    // A read meanwhile shows the recording the operation began or ended with, never another one.
    const auto& after = out.results.back().snapshot;
    // A start, for instance, may show no session or the new one, depending on whether the point
    // lies before or after the bridge took it up.
    EXPECT_TRUE(observed->sessionID == before.sessionID || observed->sessionID == after.sessionID);
    // Poisoning is reported ahead of being in flight: once the snapshot shows a reason, the
    // refusal must name that same reason, even though the operation is still running.
    const std::string expected =
        observed->poisonedReasonCode ? "poisoned:" + *observed->poisonedReasonCode : "operationInFlight";
    EXPECT_EQ(failureName(*intruded), expected);
    if (observed->poisonedReasonCode) ++out.refusedAsPoisoned;
    // Without this the next step would be checked against a snapshot taken during this one.
    observed.reset();
  }
  out.points = rig.executor.points();
  return out;
}

TEST(RecordingInterleaving, ASecondCallAtEverySuspensionPointIsRefusedAndChangesNothing) {
  std::set<std::string> seen;
  std::size_t poisonedRefusals = 0;
  for (const auto& scenario : recordingScenarios()) {
    SCOPED_TRACE(scenario.name);
    const RecordingScenarioRun baseline = runRecordingScenario(scenario, std::nullopt);
    // The steps run one after another, so a refusal as in flight would mean that an operation had
    // returned without giving up its hold on the bridge.
    for (const auto& result : baseline.results) EXPECT_NE(failureName(result), "operationInFlight");
    seen.insert(baseline.points.begin(), baseline.points.end());
    // A scenario with n suspension points is run n + 1 times, once undisturbed and once for each
    // point.
    for (std::size_t at = 0; at < baseline.points.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "second call at point " << at << " (" << baseline.points[at] << ")");
      const RecordingScenarioRun interrupted = runRecordingScenario(scenario, at);
      // The same points in the same order: a refused call may not pass through a suspension point
      // of its own or divert the operation it met.
      EXPECT_EQ(interrupted.points, baseline.points);
      // Stops the test on a difference, because the loop below indexes both lists by the
      // baseline's length.
      ASSERT_EQ(interrupted.results.size(), baseline.results.size());
      for (std::size_t i = 0; i < baseline.results.size(); ++i) {
        // Compares whole results, snapshots included, for the steps after the second call as well.
        // A trace it left in the bridge can therefore still show up in a later step.
        EXPECT_EQ(interrupted.results[i], baseline.results[i]) << "step " << i;
      }
      poisonedRefusals += interrupted.refusedAsPoisoned;
    }
  }
  // Every suspension point the recording bridge has, and no other: a new one cannot go untested, nor a list
  // entry stand for a point that is gone.
  const std::set<std::string> every = {
      "start.runtime_event", "voice.runtime_event", "tick.runtime_event", "tick.adapter_release",
      "checkpoint.adapter_seal", "checkpoint.adapter_clear", "checkpoint.adapter_revoke", "checkpoint.runtime_revoke",
      "checkpoint.runtime_event", "checkpoint.adapter_release", "pause.runtime_event", "resume.runtime_event",
      "stop.runtime_event", "privacy.adapter_clear", "privacy.runtime_withdraw", "privacy.runtime_event",
      "stt.adapter_register", "stt.runtime_event", "stt.adapter_unregister", "stt_off.adapter_clear",
      "stt_off.runtime_event",
      "analysis.adapter_register", "analysis.runtime_event", "analysis.adapter_unregister", "settle.adapter_revoke",
      "settle.adapter_release", "poison.adapter_revoke", "port.apply", "port.seal", "port.stt", "port.analysis",
      "port.revoke"};
  EXPECT_EQ(seen, every);
  // The check for a poisoned refusal applies only if a second call meets one. If no run did, that
  // half of the rule would pass without having been tried.
  EXPECT_GT(poisonedRefusals, 0u) << "no second call met a poisoning in progress";
}

}  // namespace
}  // namespace roridud
