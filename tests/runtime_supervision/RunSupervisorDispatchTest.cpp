/*
 * Drives provider dispatches from start to a settled state and checks what the supervisor makes of
 * the answer: silence, errors, a wrong or late acknowledgement, and events that arrive early. A
 * test starts a run, lets the scripted provider answer, and pumps the queued work before it reads
 * the snapshot or the transition log. The outcome also decides the lane: a clear rejection frees
 * the binding for its next run, while an uncertain one freezes it.
 */
#include "runtime_supervision/SupervisorHarness.hpp"

namespace roridud::supervision_test {
namespace {

using ProviderCase = SessionProviderError::Case;

class RunSupervisorDispatchTest : public SupervisorHarness {};

TEST_F(RunSupervisorDispatchTest, ASilentProviderMakesTheRunAmbiguousAtTheDeadlineAndALateAnswerChangesNothing) {
  const AgentRunID runID = start(bindings[0]);
  // The deadline is twelve seconds: at 11,999,999,999 ns the run still waits, and one nanosecond
  // more reaches it exactly.
  clock.advance(std::chrono::nanoseconds(11'999'999'999));
  pump();
  EXPECT_EQ(stateOf(runID), State::starting);
  clock.advance(std::chrono::nanoseconds(1));
  pump();
  const auto settled = supervisor->snapshot(runID);
  EXPECT_EQ(settled->state, State::ambiguous);
  EXPECT_EQ(settled->safeFailure, "Provider dispatch acknowledgement timed out; its outcome is uncertain.");
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[0])), RunSupervisorError::bindingLaneFrozen(bindings[0].id));

  // The late answer must leave the whole snapshot equal, not just its state. The log stays at
  // queued, starting and ambiguous.
  accept(0);
  EXPECT_EQ(supervisor->snapshot(runID), settled);
  EXPECT_EQ(log.of(runID).size(), 3U);
}

TEST_F(RunSupervisorDispatchTest, EachProviderOutcomeSettlesTheRunAsAcceptedRejectedOrUncertain) {
  struct Row {
    const char* name;
    // Whether the provider passes the task-start boundary before it answers. The same process
    // failure is a plain failure before it and ambiguous after it, since the task may already have
    // begun.
    bool entersEffect;
    std::function<void(ScriptedDispatch&)> answer;
    State state;
    std::optional<std::string> safeFailure;
  };
  const std::vector<Row> rows{
      {"rejection after the boundary", true,
       [](ScriptedDispatch& d) { d.fail(SessionProviderError(ProviderCase::dispatchRejected, "The thread is busy.")); },
       State::failed, "The thread is busy."},
      {"process failure after the boundary", true,
       [](ScriptedDispatch& d) { d.fail(SessionProviderError(ProviderCase::processFailed, "The child died.")); },
       State::ambiguous, "Provider dispatch failed after the task-start boundary; its outcome is uncertain."},
      {"process failure before the boundary", false,
       [](ScriptedDispatch& d) { d.fail(SessionProviderError(ProviderCase::processFailed, "The child died.")); },
       State::failed, "The child died."},
      {"an error without a sentence", false, [](ScriptedDispatch& d) { d.fail(std::runtime_error("raw")); },
       State::failed, "The provider rejected the task."},
      {"another operation", true,
       [](ScriptedDispatch& d) {
         ProviderDispatchAcknowledgement ack = d.acknowledgement();
         ack.operationID = AgentOperationID("op_other");
         (void)d.outcome.trySettle(Outcome<ProviderDispatchAcknowledgement>::success(ack));
       },
       State::ambiguous, "Provider acknowledgement identity mismatch; the dispatch outcome is uncertain."},
      {"the exact run", true, [](ScriptedDispatch& d) { d.accept("turn-7"); }, State::running, std::nullopt},
  };
  std::size_t index = 0;
  for (const Row& row : rows) {
    provider->enterDispatchEffect = row.entersEffect;
    // Each row has a binding of its own, because an ambiguous row freezes its lane, which would
    // then refuse the next start. Row index and dispatch number therefore stay equal.
    const AgentRunID runID = start(bindings[index]);
    row.answer(*provider->dispatchNumber(index));
    pump();
    const auto settled = supervisor->snapshot(runID);
    EXPECT_EQ(settled->state, row.state) << row.name;
    EXPECT_EQ(settled->safeFailure, row.safeFailure) << row.name;
    ++index;
  }
  // The last row is the sixth start, hence the sixth run ID. Its log is queued, starting,
  // providerAccepted and running, so index 2 is the step that may be announced.
  const auto accepted = log.of(AgentRunID("run_0006"));
  ASSERT_EQ(accepted.size(), 4U);
  EXPECT_EQ(accepted[2].current.state, State::providerAccepted);
  EXPECT_EQ(accepted[2].current.providerRunID, "turn-7");
  EXPECT_TRUE(accepted[2].mayAnnounceStarted());
  EXPECT_EQ(accepted[3].current.revision, accepted[2].current.revision + 1);
  EXPECT_EQ(provider->dispatchNumber(5)->request.authorization->state(), ProviderEffectAuthorizationState::committed);
  // The rejected lanes moved on; the uncertain ones froze.
  EXPECT_TRUE(tryStart(bindings[0])->hasValue());
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[1])), RunSupervisorError::bindingLaneFrozen(bindings[1].id));
}

TEST_F(RunSupervisorDispatchTest, ARejectionReasonIsShownOnlyWhenSafeAndAtMost120Characters) {
  provider->enterDispatchEffect = false;
  struct Row {
    std::string message;
    std::string safeFailure;
  };
  // The prefix has 13 characters, so the reason is 213 long and the cut keeps the prefix and 107
  // of the letters.
  const std::string longReason = "The provider " + std::string(200, 'a');
  const std::vector<Row> rows{
      {"Could not read /home/me/.ssh/id_rsa", "Sensitive or executable details are available only on the secure text surface."},
      {"无法读取 /home/me/.ssh/id_rsa", "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。"},
      {longReason, longReason.substr(0, 120)},
      {"  spaced   out\nreason ", "spaced out reason"},
  };
  std::size_t index = 0;
  for (const Row& row : rows) {
    // One lane serves all rows, since a rejection leaves it open; the dispatch number rises with
    // each row.
    const AgentRunID runID = start(bindings[0]);
    provider->dispatchNumber(index++)->fail(SessionProviderError(ProviderCase::dispatchRejected, row.message));
    pump();
    EXPECT_EQ(supervisor->snapshot(runID)->safeFailure, row.safeFailure) << row.message;
  }
}

TEST_F(RunSupervisorDispatchTest, AnAcknowledgementAfterTheAuthorizationWasWithdrawnInterruptsInsteadOfStarting) {
  auto authorization = dispatchAuthorization();
  const AgentRunID runID = std::move(*tryStart(bindings[0], authorization)).value();
  // Withdrawing does not settle the run by itself: it stays in starting until the provider
  // answers, and that answer names the provider run to interrupt.
  authorization->cancel();
  pump();
  EXPECT_EQ(stateOf(runID), State::starting);
  accept(0);
  EXPECT_EQ(authorization->state(), ProviderEffectAuthorizationState::cancelled);
  ASSERT_EQ(provider->interrupts.size(), 1U);
  EXPECT_EQ(provider->interrupts[0].second, "turn-1");
  // No providerAccepted step appears, so this start is not announced.
  EXPECT_EQ(log.statesOf(runID), (std::vector{State::queued, State::starting, State::interrupted}));
}

TEST_F(RunSupervisorDispatchTest, EventsHeldBeforeTheAcknowledgementReplayInOrderAndMayFinishTheRun) {
  const AgentRunID runID = start(bindings[0]);
  const AgentRunID next = start(bindings[0]);
  send(event(runID, "p1", 1));
  send(event(runID, "done", 2, AgentEventKind::completed));
  EXPECT_EQ(stateOf(runID), State::starting);
  accept(0);
  const auto transitions = log.of(runID);
  ASSERT_EQ(transitions.size(), 6U);
  std::vector<State> states;
  // Indexes 0 and 1 are queued and starting. From there the revision equals the index and the
  // delivery sequence is one more: the completed step at index 5 has revision 5 and sequence 6.
  for (std::size_t index = 2; index < transitions.size(); ++index) {
    states.push_back(transitions[index].current.state);
    EXPECT_EQ(transitions[index].current.revision, static_cast<std::int64_t>(index)) << index;
    EXPECT_EQ(transitions[index].deliverySequence, static_cast<std::int64_t>(index + 1)) << index;
  }
  EXPECT_EQ(states, (std::vector{State::providerAccepted, State::running, State::running, State::completed}));
  EXPECT_EQ(transitions[4].providerEvent->eventID, "p1");
  // The replayed completion ended the first run, which let the second one on the same lane be
  // dispatched.
  EXPECT_EQ(stateOf(next), State::starting);
  EXPECT_EQ(provider->dispatchCount(), 2U);
}

}  // namespace
}  // namespace roridud::supervision_test
