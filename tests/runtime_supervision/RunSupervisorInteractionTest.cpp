/*
 * Checks how answers, approvals and interrupts act on a run in each stage of its life. A test
 * brings a run to the stage it needs, sends an interaction event to make it wait, then calls the
 * supervisor through `answer`, `approve` or `interrupt` and compares the logged transitions with
 * the calls the scripted provider recorded. Hooks inside the provider calls let events arrive
 * before a call returns. The last test steps the executors by hand to interrupt a dispatch before
 * and after it reaches the provider.
 */
#include "runtime_supervision/SupervisorHarness.hpp"

namespace roridud::supervision_test {
namespace {


class RunSupervisorInteractionTest : public SupervisorHarness {
 protected:
  // Accepts the newest dispatch, which belongs to this run only if its lane was idle. On a busy
  // lane the run would stay queued and another run's dispatch would be accepted.
  AgentRunID acceptedRun(const SessionBinding& binding) {
    const AgentRunID runID = start(binding);
    accept(provider->dispatchCount() - 1);
    return runID;
  }

  // Not bound to a scope, unlike the one from dispatchAuthorization(), so the same helper serves
  // both answering and approving.
  static std::shared_ptr<ProviderEffectAuthorization> freshAuthorization() {
    return std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 2);
  }

  // `asked` must come from interaction(), since its request, action class and schema are
  // dereferenced here. Passing another schema keeps the identifiers right while the question
  // itself differs.
  std::optional<Outcome<void>> answer(const ProviderEventEnvelope& asked, std::optional<ProviderInteractionSchema> schema = std::nullopt,
                                      std::shared_ptr<ProviderEffectAuthorization> authorization = nullptr) {
    return run(supervisor->answer(asked.runID, asked.bindingID, asked.operationID, *asked.requestID,
                                  *asked.actionClass, 0, schema.value_or(*asked.interactionSchema), "main",
                                  authorization ? authorization : freshAuthorization()));
  }
  std::optional<Outcome<void>> approve(const ProviderEventEnvelope& asked) {
    // The 3 passed here is what the provider later records as the approval's generation.
    return run(supervisor->approve(asked.runID, asked.bindingID, asked.operationID, *asked.requestID,
                                   *asked.actionClass, 3, *asked.interactionSchema, freshAuthorization()));
  }
};

TEST_F(RunSupervisorInteractionTest, OnlyTheExactPendingInteractionOfAWaitingRunIsAnswered) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  const ProviderEventEnvelope asked = interaction(runID, "q1", 1);
  // The event has been built but not sent, so the supervisor knows of no question and the run is
  // not waiting yet.
  EXPECT_EQ(failure<RunSupervisorError>(answer(asked)), RunSupervisorError(Case::runNotActive));
  send(asked);

  ProviderEventEnvelope otherRequest = asked;
  otherRequest.requestID = "req-other";
  ProviderEventEnvelope unknownRun = asked;
  unknownRun.runID = AgentRunID("run_unknown");
  struct Row {
    const char* name;
    std::optional<Outcome<void>> outcome;
    RunSupervisorError refusal;
  };
  // The calls run here, in the order written, and are compared afterwards. They can share one run
  // because a refusal changes nothing: it is still waiting at the end of the test.
  const std::vector<Row> rows{
      {"another question", answer(asked, questionSchema("Which tag?")), RunSupervisorError(Case::interactionIdentityMismatch)},
      {"another request", answer(otherRequest), RunSupervisorError(Case::interactionIdentityMismatch)},
      {"an approval of a question", approve(interaction(runID, "q1", 1, AgentEventKind::approval)),
       RunSupervisorError(Case::interactionIdentityMismatch)},
      {"an unknown run", answer(unknownRun), RunSupervisorError(Case::runNotFound)},
  };
  for (const Row& row : rows) EXPECT_EQ(failure<RunSupervisorError>(row.outcome), row.refusal) << row.name;

  // An authorization bound to approving is refused before any run is looked up.
  auto approving = freshAuthorization();
  approving->bind(ProviderEffectScope::approve);
  // The unknown run alone would give runNotFound, as in the row above. Getting scopeMismatch
  // instead shows which check comes first.
  const auto mismatched = failure<Error<ProviderEffectAuthorizationError>>(answer(unknownRun, std::nullopt, approving));
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(mismatched->code(), ProviderEffectAuthorizationError::scopeMismatch);
  EXPECT_TRUE(provider->answers.empty());
  EXPECT_EQ(stateOf(runID), State::waitingApproval);
}

TEST_F(RunSupervisorInteractionTest, AnAcceptedAnswerResumesTheRunOnceEvenWhenItsResolutionArrivedFirst) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  const ProviderEventEnvelope asked = interaction(runID, "q1", 1);
  send(asked);
  const std::size_t before = log.of(runID).size();
  EXPECT_TRUE(answer(asked)->hasValue());
  ASSERT_EQ(provider->answers.size(), 1U);
  EXPECT_EQ(provider->answers[0].second, "main");
  EXPECT_EQ(provider->answers[0].first.requestID, "req-q1");
  const auto resumed = log.of(runID);
  ASSERT_EQ(resumed.size(), before + 1);
  EXPECT_EQ(resumed.back().previous, State::waitingApproval);
  EXPECT_EQ(resumed.back().current.state, State::running);
  // The answer itself resumed the run, so the transition carries no provider event. The second
  // half of the test relies on this difference to tell who moved the run.
  EXPECT_FALSE(resumed.back().providerEvent);
  EXPECT_EQ(failure<RunSupervisorError>(answer(asked)), RunSupervisorError(Case::runNotActive));

  // The provider reports the resolution while the answer is still in its hands, calling back into the
  // supervisor from inside the provider call: the resolution moves the run on, the answer adds nothing.
  const ProviderEventEnvelope again = interaction(runID, "q2", 2);
  send(again);
  provider->duringInteraction = [&] {
    (void)supervisor->snapshot(runID);
    // Uses receive() and not send(), because this runs inside a pump already. Sequence 3 follows
    // the question's 2.
    supervisor->receive(settling(again, "r2", 3));
  };
  const std::size_t beforeSecond = log.of(runID).size();
  EXPECT_TRUE(answer(again)->hasValue());
  const auto settled = log.of(runID);
  // One transition in all, and it names r2: the event resumed the run, and the answer that
  // returned afterwards did not resume it again.
  ASSERT_EQ(settled.size(), beforeSecond + 1);
  EXPECT_EQ(settled.back().providerEvent->eventID, "r2");
}

TEST_F(RunSupervisorInteractionTest, AnApprovalNeedsTheSessionsCapabilityAndARejectedOneLeavesTheRunWaiting) {
  // Clears the approve bit and keeps the others, so the refusal can only be about approving.
  build(std::make_shared<ScriptedProvider>("codex", allCapabilities & ~SessionProviderCapabilities::approve));
  const AgentRunID runID = acceptedRun(bindings[0]);
  const ProviderEventEnvelope asked = interaction(runID, "a1", 1, AgentEventKind::approval);
  send(asked);
  EXPECT_EQ(failure<RunSupervisorError>(approve(asked)), RunSupervisorError(Case::interactionUnsupported));
  // Drains the first supervisor before build() replaces it and its provider.
  windDown();

  build(std::make_shared<ScriptedProvider>());
  const AgentRunID other = acceptedRun(bindings[0]);
  const ProviderEventEnvelope pending = interaction(other, "a1", 1, AgentEventKind::approval);
  send(pending);
  provider->interactionFails = true;
  // The provider records the call before it throws, and the error reaches the caller as the
  // provider raised it. The request stays pending, so the same approval can be repeated below.
  EXPECT_TRUE(failure<SessionProviderError>(approve(pending)));
  EXPECT_EQ(stateOf(other), State::waitingApproval);
  provider->interactionFails = false;
  EXPECT_TRUE(approve(pending)->hasValue());
  EXPECT_EQ(provider->approvals.back().generation, 3);
  EXPECT_EQ(stateOf(other), State::running);
}

TEST_F(RunSupervisorInteractionTest, InterruptingAQueuedRunSettlesItWithoutTheProvider) {
  (void)start(bindings[0]);
  const AgentRunID queued = start(bindings[0]);
  EXPECT_TRUE(interrupt(queued)->hasValue());
  EXPECT_EQ(log.statesOf(queued), (std::vector{State::queued, State::interrupted}));
  // Interrupting a run that is already interrupted succeeds and adds no transition, so the log
  // keeps its two entries.
  EXPECT_TRUE(interrupt(queued)->hasValue());
  EXPECT_EQ(log.of(queued).size(), 2U);
  EXPECT_EQ(provider->dispatchCount(), 1U);
  EXPECT_EQ(failure<RunSupervisorError>(interrupt(AgentRunID("run_unknown"))), RunSupervisorError(Case::runNotFound));
}

TEST_F(RunSupervisorInteractionTest, AnAcceptedRunEndsInterruptedWhenTheProviderTakesItAndAmbiguousWhenNot) {
  // A provider that cannot retire its transport: the lane of an uncertain interrupt stays frozen.
  build(std::make_shared<ScriptedProvider>());
  const AgentRunID first = acceptedRun(bindings[0]);
  const AgentRunID next = start(bindings[0]);
  EXPECT_TRUE(interrupt(first)->hasValue());
  EXPECT_EQ(stateOf(first), State::interrupted);
  EXPECT_EQ(provider->interrupts.back().second, "turn-1");
  // A certain interrupt frees the lane at once, and the next run moves from queued to starting
  // without a further call.
  EXPECT_EQ(stateOf(next), State::starting);

  accept(1);
  const AgentRunID behind = start(bindings[0]);
  provider->interruptFails = true;
  // The interrupt succeeds for the caller although the provider threw. The doubt is recorded in
  // the snapshots, and the run queued behind is settled with it.
  EXPECT_TRUE(interrupt(next)->hasValue());
  EXPECT_EQ(supervisor->snapshot(next)->safeFailure, "Provider cancellation outcome is uncertain.");
  EXPECT_EQ(supervisor->snapshot(behind)->safeFailure, "The preceding provider cancellation outcome is uncertain.");
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[0])), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
}

// Stopping a child may make the agent report an error of its own before the stop returns (an aborted request, a
// signal): the run the user stopped ends stopped, not failed. A failure without a stop stays a failure.
TEST_F(RunSupervisorInteractionTest, AFailureReportedWhileTheRunIsBeingStoppedEndsItStopped) {
  build(std::make_shared<ScriptedProvider>());
  const AgentRunID stopped = acceptedRun(bindings[0]);
  // Runs inside the provider's interrupt call, so the failure reaches the supervisor before the
  // stop has returned.
  provider->duringInterrupt = [&] { supervisor->receive(event(stopped, "aborted", 1, AgentEventKind::failed)); };
  EXPECT_TRUE(interrupt(stopped)->hasValue());
  EXPECT_EQ(stateOf(stopped), State::interrupted);

  provider->duringInterrupt = nullptr;
  const AgentRunID failed = acceptedRun(bindings[1]);
  send(event(failed, "error", 1, AgentEventKind::failed));
  EXPECT_EQ(stateOf(failed), State::failed);
}

TEST_F(RunSupervisorInteractionTest, ADispatchingRunIsLeftToItsDispatchToSettle) {
  // Past the provider boundary: the dispatch goes on, and its acknowledgement turns into the interrupt.
  const AgentRunID inFlight = start(bindings[0]);
  const std::size_t before = log.of(inFlight).size();
  // Succeeds without a transition or a provider call: there is no provider run identifier to
  // interrupt until the acknowledgement arrives.
  EXPECT_TRUE(interrupt(inFlight)->hasValue());
  EXPECT_EQ(log.of(inFlight).size(), before);
  EXPECT_TRUE(provider->interrupts.empty());
  accept(0);
  EXPECT_EQ(provider->interrupts.size(), 1U);
  EXPECT_EQ(stateOf(inFlight), State::interrupted);

  // Before the boundary: the dispatch task is cancelled and the provider never sees the prompt.
  spawn<AgentRunID>(tasks,
                    supervisor->start(AgentTaskID("task"), SessionBindingSelector::binding(bindings[1].id), "Go",
                                      dispatchAuthorization(), log.handler()),
                    [](Outcome<AgentRunID>) {});
  // The second identifier from the harness's counter; the run in flight above took run_0001.
  const AgentRunID early("run_0002");
  while (!(supervisor->snapshot(early) && stateOf(early) == State::starting)) ASSERT_TRUE(tasks.runOne());
  // Placed on the other executor so that it runs while the dispatch task is still waiting in
  // `tasks`.
  spawn<void>(callbacks, supervisor->interrupt(early), [](Outcome<void> outcome) { EXPECT_FALSE(outcome.hasError()); });
  callbacks.runUntilIdle();
  pump();
  EXPECT_EQ(stateOf(early), State::interrupted);
  EXPECT_EQ(provider->dispatchCount(), 1U);
}

}  // namespace
}  // namespace roridud::supervision_test
