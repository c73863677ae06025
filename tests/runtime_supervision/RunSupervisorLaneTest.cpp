/*
 * Checks the order and the limits of runs: one active run per lane, bounded queues, a bound on
 * managed runs, and a bounded store of finished snapshots. Most tests fill a lane or the store
 * with real starts up to the limit and then expect the next start to be refused or the oldest
 * snapshot to be gone. Others withdraw an authorization before or after admission. The timeout
 * test needs no supervisor and checks the clamping arithmetic alone.
 */
#include <cmath>
#include <limits>

#include "runtime_supervision/SupervisorHarness.hpp"

#include "base/async/AsyncError.hpp"

namespace roridud::supervision_test {
namespace {


TEST(RunSupervisorTimeoutTest, AcknowledgementDeadlineIsClampedToItsBounds) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Row {
    double seconds;
    std::uint64_t nanoseconds;
  };
  // The range is 0.01 s to 86,400 s. Fractions of a nanosecond are cut off: 0.0123456789 s is
  // 12,345,678.9 ns and gives 12,345,678. NaN compares false with every number and has no integer
  // value, so it needs a defined result, which is the lower bound.
  for (const Row& row : {Row{12, 12'000'000'000}, Row{0.0123456789, 12'345'678}, Row{0.01, 10'000'000},
                         Row{0.005, 10'000'000}, Row{0, 10'000'000}, Row{-3, 10'000'000},
                         Row{std::nan(""), 10'000'000}, Row{-infinity, 10'000'000},
                         Row{86'400, 86'400'000'000'000}, Row{1e9, 86'400'000'000'000},
                         Row{infinity, 86'400'000'000'000}}) {
    EXPECT_EQ(RunSupervisor::acknowledgementTimeoutNanoseconds(row.seconds), row.nanoseconds) << row.seconds;
  }
}

class RunSupervisorLaneTest : public SupervisorHarness {};

TEST_F(RunSupervisorLaneTest, RunsOfOneLaneStartOneAfterAnotherWithOrderedFirstTransitions) {
  const AgentRunID first = start(bindings[0]);
  const AgentRunID second = start(bindings[0]);
  ASSERT_EQ(provider->dispatchCount(), 1U);
  EXPECT_EQ(provider->dispatchNumber(0)->request.runID, first);
  EXPECT_EQ(provider->dispatchNumber(0)->request.prompt, "Fix the build");

  const auto transitions = log.of(first);
  ASSERT_EQ(transitions.size(), 2U);
  EXPECT_FALSE(transitions[0].previous);
  EXPECT_EQ(transitions[0].current.state, State::queued);
  // Revisions count from 0 and delivery sequences from 1, so the step to `starting` is revision 1
  // with sequence 2.
  EXPECT_EQ(transitions[0].current.revision, 0);
  EXPECT_EQ(transitions[0].current.createdAt, transitions[0].current.updatedAt);
  EXPECT_EQ(transitions[0].deliverySequence, 1);
  EXPECT_EQ(transitions[1].previous, State::queued);
  EXPECT_EQ(transitions[1].current.state, State::starting);
  EXPECT_EQ(transitions[1].current.revision, 1);
  EXPECT_EQ(transitions[1].deliverySequence, 2);
  EXPECT_EQ(stateOf(second), State::queued);

  accept(0);
  // Finishing the active run is what lets the queued one start; nothing else is called for the
  // second run.
  send(event(first, "done", 1, AgentEventKind::completed));
  EXPECT_EQ(stateOf(first), State::completed);
  ASSERT_EQ(provider->dispatchCount(), 2U);
  EXPECT_EQ(provider->dispatchNumber(1)->request.runID, second);
  EXPECT_EQ(stateOf(second), State::starting);
}

// The owner reads and drives the supervisor from its own queue while transitions arrive: the supervisor never holds
// its lock while it hands a transition over.
TEST_F(RunSupervisorLaneTest, AnOwnerMayCallBackIntoTheSupervisorFromEveryTransition) {
  std::vector<State> readBack;
  log.alsoCall = [&](const AgentRunTransition& transition) {
    // The snapshot may already be ahead of the transition being delivered, so only the number of
    // reads and the last state are checked.
    readBack.push_back(supervisor->snapshot(transition.current.runID)->state);
    if (transition.current.state == State::running) {
      // Uses receive() directly because this runs inside a pump; the pump of accept() below also
      // delivers what follows from it.
      supervisor->receive(event(transition.current.runID, "done", 1, AgentEventKind::completed));
    }
  };
  const AgentRunID runID = start(bindings[0]);
  accept(0);
  EXPECT_EQ(log.statesOf(runID),
            (std::vector{State::queued, State::starting, State::providerAccepted, State::running, State::completed}));
  EXPECT_EQ(readBack.size(), 5U);
  EXPECT_EQ(readBack.back(), State::completed);
  // The function refers to the local `readBack`, while the log lives on into TearDown(), which
  // pumps again.
  log.alsoCall = nullptr;
}

TEST_F(RunSupervisorLaneTest, ManagedRunsAndLaneQueuesStopAtTheirBounds) {
  // One active and 64 queued fill a lane; the next start for it is refused, naming it.
  for (int index = 0; index < 65; ++index) (void)start(bindings[0]);
  const auto full = tryStart(bindings[0]);
  EXPECT_EQ(failure<RunSupervisorError>(full), RunSupervisorError::bindingQueueFull(bindings[0].id));

  // 256 managed runs across the lanes; the 257th is refused whatever its lane.
  for (int index = 0; index < 65; ++index) (void)start(bindings[1]);
  for (int index = 0; index < 65; ++index) (void)start(bindings[2]);
  // Three full lanes hold 3 x 65 = 195 runs, and 61 more make 256.
  for (int index = 0; index < 61; ++index) (void)start(bindings[3]);
  // The lane of bindings[4] is empty, so only the global bound can refuse this start.
  const auto global = tryStart(bindings[4]);
  EXPECT_EQ(failure<RunSupervisorError>(global), RunSupervisorError(Case::globalRunCapacityExceeded));
  // One dispatch for each of the four lanes in use, however many runs wait behind it.
  EXPECT_EQ(provider->dispatchCount(), 4U);
}

TEST_F(RunSupervisorLaneTest, TheGlobalBoundIsCheckedBeforeAFrozenLane) {
  const AgentRunID stuck = start(bindings[0]);
  passDeadline();
  ASSERT_EQ(stateOf(stuck), State::ambiguous);
  for (int index = 0; index < 65; ++index) (void)start(bindings[1]);
  for (int index = 0; index < 65; ++index) (void)start(bindings[2]);
  for (int index = 0; index < 65; ++index) (void)start(bindings[3]);
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[0])), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  // 195 + 61 makes 256 managed runs. All 61 starts succeed, so the ambiguous run does not count
  // towards the bound. The same frozen lane then reports the capacity error instead.
  for (int index = 0; index < 61; ++index) (void)start(bindings[4]);
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[0])),
            RunSupervisorError(Case::globalRunCapacityExceeded));
}

TEST_F(RunSupervisorLaneTest, RetainedSnapshotsEvictTheLeastRecentlyUpdatedAndNeverAnAmbiguousOne) {
  // 257 finished runs: the first one's snapshot is gone, the last 256 remain.
  std::vector<AgentRunID> finished;
  for (int index = 0; index < 257; ++index) {
    // Gives each run a second of its own, 2000 to 2256, so the least recently updated one is
    // plainly the first.
    wallSeconds = 2000 + index;
    finished.push_back(start(bindings[0]));
    accept(static_cast<std::size_t>(index));
    send(event(finished.back(), "done", 1, AgentEventKind::completed));
  }
  EXPECT_FALSE(supervisor->snapshot(finished.front()));
  EXPECT_EQ(supervisor->snapshot(finished[1])->state, State::completed);
  EXPECT_EQ(supervisor->snapshot(finished.back())->state, State::completed);
}

TEST_F(RunSupervisorLaneTest, EqualTimesEvictTheLowerRunIdentifierFirst) {
  build(std::make_shared<RecoveringProvider>(), [](RunSupervisor::Configuration& configuration) {
    configuration.maximumRetainedTerminalRuns = 2;
  });
  (void)start(bindings[0]);
  std::vector<AgentRunID> runs;
  for (int index = 0; index < 3; ++index) runs.push_back(start(bindings[0]));
  // Three finished runs against a limit of two force one eviction. `wallSeconds` does not move, so
  // their times are equal and the identifier decides.
  for (const AgentRunID& runID : runs) ASSERT_TRUE(interrupt(runID)->hasValue());
  // The three queued runs were admitted and interrupted at the same instant; run_0002 sorts first.
  EXPECT_FALSE(supervisor->snapshot(runs[0]));
  EXPECT_TRUE(supervisor->snapshot(runs[1]));
  EXPECT_TRUE(supervisor->snapshot(runs[2]));
}

TEST_F(RunSupervisorLaneTest, CheckpointsFullOfAmbiguousRunsRefuseEveryStart) {
  // Each run misses its deadline; its retirement is proven, so the user's interrupt releases the lane, and the
  // ambiguous snapshot stays for good.
  for (int index = 0; index < 1024; ++index) {
    auto started = tryStart(bindings[0]);
    ASSERT_TRUE(started && started->hasValue()) << index;
    const AgentRunID runID = std::move(*started).value();
    passDeadline();
    // Without this the next start on the same lane would be refused as frozen, and the count would
    // stop at one.
    ASSERT_TRUE(interrupt(runID)->hasValue()) << index;
  }
  // The oldest of 1024 is still there, where a completed run would have been evicted after 256
  // newer ones.
  EXPECT_EQ(stateOf(AgentRunID("run_0001")), State::ambiguous);
  // This lane was never used, so the refusal can only come from the global bound.
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[1])), RunSupervisorError(Case::globalRunCapacityExceeded));
}

TEST_F(RunSupervisorLaneTest, AnAuthorizationWithdrawnBeforeAdmissionAdmitsNothing) {
  auto withdrawn = dispatchAuthorization();
  // The health check runs after the start was called and before the run is admitted, which makes
  // it the place to withdraw the authorization.
  provider->duringHealth = [&] { withdrawn->cancel(); };
  const auto superseded = tryStart(bindings[0], withdrawn);
  const auto error = failure<Error<ProviderEffectAuthorizationError>>(superseded);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ProviderEffectAuthorizationError::superseded);

  // The caller giving up while the binding resolves withdraws the authorization with it.
  CancellationSource caller;
  auto abandoned = dispatchAuthorization();
  provider->duringHealth = [&] { caller.cancel(); };
  const auto cancelled = tryStart(bindings[0], abandoned, caller.token());
  ASSERT_TRUE(cancelled && cancelled->hasError());
  EXPECT_TRUE(isAsyncCancellation(cancelled->error()));
  EXPECT_TRUE(abandoned->isCancelled());

  // Neither attempt left even a `queued` transition: a start given up before admission is
  // invisible to the run's owner.
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(provider->dispatchCount(), 0U);
}

TEST_F(RunSupervisorLaneTest, CancellingTheAuthorizationOfAQueuedRunInterruptsIt) {
  (void)start(bindings[0]);
  auto authorization = dispatchAuthorization();
  auto queued = tryStart(bindings[0], authorization);
  const AgentRunID runID = std::move(*queued).value();
  // No interrupt is sent. Cancelling the authorization alone must end the queued run, and the pump
  // lets that happen.
  authorization->cancel();
  pump();
  EXPECT_EQ(log.statesOf(runID), (std::vector{State::queued, State::interrupted}));
  EXPECT_EQ(provider->dispatchCount(), 1U);
}

}  // namespace
}  // namespace roridud::supervision_test
