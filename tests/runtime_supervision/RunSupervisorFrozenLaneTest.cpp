/*
 * Checks when a lane whose dispatch outcome is uncertain refuses new starts and when it opens
 * again. A missed deadline or a lost dispatch turns the stuck run and the runs queued behind it
 * ambiguous, and the lane then needs two things: proof that the provider transport is retired and
 * an interrupt of the stuck run. Tests script that proof through `retirementFor`, let the deadline
 * pass, interrupt, and probe the lane with `expectFrozen` and `expectAdmitted`. The last test
 * stands apart and covers a hash key.
 */
#include <unordered_map>

#include "runtime_supervision/SupervisorHarness.hpp"

namespace roridud::supervision_test {
namespace {


class RunSupervisorFrozenLaneTest : public SupervisorHarness {
 protected:
  // Holds only while `provider` is the RecoveringProvider that SetUp() builds. After a build()
  // with a plain ScriptedProvider this unchecked cast would be undefined behaviour.
  RecoveringProvider& recovering() { return static_cast<RecoveringProvider&>(*provider); }

  // Probes with a real start. A start that succeeds or never finishes gives an empty failure, so
  // both fail the comparison just as a different error does.
  void expectFrozen(const SessionBinding& binding) {
    EXPECT_EQ(failure<RunSupervisorError>(tryStart(binding)), RunSupervisorError::bindingLaneFrozen(binding.id));
  }
  void expectAdmitted(const SessionBinding& binding) {
    const auto started = tryStart(binding);
    EXPECT_TRUE(started && started->hasValue());
  }
};

TEST_F(RunSupervisorFrozenLaneTest, AMissedDeadlineSettlesTheRunsQueuedBehindItAndFreezesTheLane) {
  const AgentRunID stuck = start(bindings[0]);
  const AgentRunID second = start(bindings[0]);
  const AgentRunID third = start(bindings[0]);
  // Serves as the offset of the first transition caused by the deadline, so the checks below need
  // not know how many the three starts produced.
  const std::size_t before = log.all().size();
  passDeadline();
  const auto settled = log.all();
  ASSERT_EQ(settled.size(), before + 3);
  const std::vector<std::pair<AgentRunID, std::string>> expected{
      {stuck, "Provider dispatch acknowledgement timed out; its outcome is uncertain."},
      {second, "The preceding provider dispatch outcome is uncertain."},
      {third, "The preceding provider dispatch outcome is uncertain."}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(settled[before + index].current.runID, expected[index].first);
    EXPECT_EQ(settled[before + index].current.state, State::ambiguous);
    EXPECT_EQ(settled[before + index].current.safeFailure, expected[index].second);
  }
  EXPECT_EQ(provider->dispatchCount(), 1U);
  // Proven retired at once, the lane still waits for the user's interrupt.
  expectFrozen(bindings[0]);
  EXPECT_TRUE(interrupt(stuck)->hasValue());
  expectAdmitted(bindings[0]);
  EXPECT_EQ(provider->dispatchCount(), 2U);
}

TEST_F(RunSupervisorFrozenLaneTest, ARetirementOfASharedGenerationSettlesEveryAffectedRunInIdentifierOrder) {
  // Started first, so it is run_0001 and the stuck run is run_0002. The retirement below lists
  // them the other way round, yet `other` is expected to settle first: the order comes from the
  // identifiers, not from the list.
  const AgentRunID other = start(bindings[1]);
  // Acknowledged before the deadline passes, so this run can become ambiguous only through the
  // shared retirement and not through a timeout of its own.
  accept(0);
  const AgentRunID stuck = start(bindings[0]);
  recovering().retirementFor = [&](const AgentRunID& runID, const AgentOperationID&) {
    return ProviderTransportRetirement{.affectedRunIDs = {runID, other}, .retire = [] { return true; }, .confirmation = {}};
  };
  const std::size_t before = log.all().size();
  passDeadline();
  const auto settled = log.all();
  ASSERT_EQ(settled.size(), before + 2);
  EXPECT_EQ(settled[before].current.runID, other);
  EXPECT_EQ(settled[before].current.safeFailure,
            "The shared provider transport generation was retired; this run's outcome is uncertain.");
  EXPECT_EQ(settled[before + 1].current.runID, stuck);
  expectFrozen(bindings[1]);
  expectFrozen(bindings[0]);
  // Each lane waits for the interrupt of its own run: this one opens the lane of bindings[1] and
  // leaves bindings[0] frozen.
  EXPECT_TRUE(interrupt(other)->hasValue());
  expectAdmitted(bindings[1]);
  expectFrozen(bindings[0]);
}

// The two conditions of release, in both orders: proven then interrupted is the test above.
TEST_F(RunSupervisorFrozenLaneTest, AnInterruptDuringTheRetirementReleasesTheLaneOnceItIsProven) {
  const AgentRunID stuck = start(bindings[0]);
  std::optional<Outcome<void>> during;
  recovering().retirementFor = [&](const AgentRunID& runID, const AgentOperationID&) {
    return ProviderTransportRetirement{.affectedRunIDs = {runID},
                                       .retire =
                                           [&, runID] {
                                             // The user's interrupt lands while the generation is being retired.
                                             spawn<void>(tasks, supervisor->interrupt(runID),
                                                         [&](Outcome<void> outcome) { during = std::move(outcome); });
                                             // Drives the interrupt to its end before `retire`
                                             // returns its proof. Left to the outer pump, it would
                                             // run after the proof and repeat the order tested
                                             // above.
                                             tasks.runUntilIdle();
                                             return true;
                                           },
                                       .confirmation = {}};
  };
  passDeadline();
  ASSERT_TRUE(during);
  // The interrupt is answered as frozen because nothing was proven yet, but it still counts: the
  // lane admits a run below without a second interrupt.
  EXPECT_EQ(failure<RunSupervisorError>(during), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  EXPECT_EQ(stateOf(stuck), State::ambiguous);
  expectAdmitted(bindings[0]);
}

TEST_F(RunSupervisorFrozenLaneTest, AWatcherReleasesTheLaneWhenTheRetirementIsConfirmedAfterTheInterrupt) {
  std::atomic<bool> confirmed{false};
  std::atomic<int> asked{0};
  recovering().retirementFor = [&](const AgentRunID& runID, const AgentOperationID&) {
    return ProviderTransportRetirement{.affectedRunIDs = {runID},
                                       .retire = [] { return false; },
                                       .confirmation = [&] {
                                         ++asked;
                                         return confirmed.load();
                                       }};
  };
  const AgentRunID stuck = start(bindings[0]);
  const AgentRunID waiting = start(bindings[0]);
  passDeadline();
  EXPECT_EQ(stateOf(waiting), State::ambiguous);
  EXPECT_EQ(failure<RunSupervisorError>(interrupt(stuck)), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  // The repeated interrupt is refused in the same way and must not start a second watcher, hence
  // the count of 1 below.
  EXPECT_EQ(failure<RunSupervisorError>(interrupt(stuck)), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  EXPECT_EQ(supervisor->confirmationWatcherStartsForTesting(), 1);

  const int before = asked;
  // Enough simulated time for at least one more poll. It still reads false, so the lane has to
  // stay frozen.
  clock.advance(std::chrono::milliseconds(50));
  pump();
  EXPECT_GT(asked, before);
  expectFrozen(bindings[0]);
  // From here no further interrupt is sent. The watcher alone has to notice the change and open
  // the lane.
  confirmed = true;
  clock.advance(std::chrono::milliseconds(70));
  pump();
  expectAdmitted(bindings[0]);
}

TEST_F(RunSupervisorFrozenLaneTest, ALaneThatCanNeverBeProvenSafeStaysFrozenAndEveryInterruptRetries) {
  // A plain ScriptedProvider does not implement ProviderDispatchTimeoutRecovering, so no
  // retirement can be prepared and no proof can arrive.
  build(std::make_shared<ScriptedProvider>());
  const AgentRunID stuck = start(bindings[0]);
  // The dispatch had already entered its effect, so a failure does not show that nothing happened.
  // The run becomes ambiguous rather than failed.
  provider->dispatchNumber(0)->fail(SessionProviderError(SessionProviderError::Case::processFailed, "Lost."));
  pump();
  EXPECT_EQ(stateOf(stuck), State::ambiguous);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure<RunSupervisorError>(interrupt(stuck)), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  }
  expectFrozen(bindings[0]);

  // A run without a frozen-lane record is interrupted the ordinary way.
  const AgentRunID queuedElsewhere = start(bindings[1]);
  (void)queuedElsewhere;
  // Queued behind the run above, so it can be interrupted at once without waiting for a dispatch.
  const AgentRunID plain = start(bindings[1]);
  EXPECT_TRUE(interrupt(plain)->hasValue());
  EXPECT_EQ(stateOf(plain), State::interrupted);
}

TEST_F(RunSupervisorFrozenLaneTest, RetirementOutcomesAreProvedOnlyByRetireOrConfirmation) {
  struct Row {
    const char* name;
    bool retires;
    // Empty means the retirement carries no confirmation function at all; false means it has one
    // that says no. Neither releases the lane.
    std::optional<bool> confirms;
    bool releasedByInterrupt;
  };
  for (const Row& row : {Row{"retired", true, std::nullopt, true}, Row{"confirmed later", false, true, true},
                         Row{"unconfirmed", false, false, false}, Row{"unknown", false, std::nullopt, false}}) {
    SCOPED_TRACE(row.name);
    build(std::make_shared<RecoveringProvider>());
    recovering().retirementFor = [&](const AgentRunID& runID, const AgentOperationID&) {
      ProviderTransportRetirement retirement{.affectedRunIDs = {runID}, .retire = [&] { return row.retires; }, .confirmation = {}};
      if (row.confirms) retirement.confirmation = [&] { return *row.confirms; };
      return retirement;
    };
    const AgentRunID stuck = start(bindings[0]);
    passDeadline();
    const auto interrupted = interrupt(stuck);
    if (row.releasedByInterrupt) {
      EXPECT_TRUE(interrupted->hasValue());
      expectAdmitted(bindings[0]);
    } else {
      EXPECT_EQ(failure<RunSupervisorError>(interrupted), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
      expectFrozen(bindings[0]);
    }
    // Has to run inside the iteration: the scripted functions refer to `row`, and the next build()
    // replaces the provider and supervisor they belong to.
    windDown();
  }
}

TEST(ProviderDispatchProcessIdentityTest, RunAndOperationTogetherNameOneProcess) {
  const ProviderDispatchProcessIdentity first{AgentRunID("run_1"), AgentOperationID("op_1")};
  const ProviderDispatchProcessIdentity otherOperation{AgentRunID("run_1"), AgentOperationID("op_2")};
  std::unordered_map<ProviderDispatchProcessIdentity, int> processes{{first, 1}, {otherOperation, 2}};
  // The two keys share run_1 and differ only in the operation, so comparing or storing by run
  // alone would merge them into one entry.
  EXPECT_NE(first, otherOperation);
  EXPECT_EQ(processes.size(), 2U);
  // Looks up with a newly built key, so hashing and equality must both work on the field values.
  EXPECT_EQ(processes.at(ProviderDispatchProcessIdentity{AgentRunID("run_1"), AgentOperationID("op_1")}), 1);
}

}  // namespace
}  // namespace roridud::supervision_test
