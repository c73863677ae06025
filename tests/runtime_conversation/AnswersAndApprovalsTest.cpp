// Answers and approvals reach the provider at most once, only for the exact interaction the user saw, and leave
// a durable outcome that tells a reply that may have been sent from one that was definitely not.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "ConversationHarness.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/PendingInteractionRecord.hpp"

namespace roridud::conversation_test {
namespace {

// Takes a question or approval from the provider's event to its final state: asked() raises it and
// waits until it can be answered, answer() replies with the authority that output carries, and
// stateOf() reads the recorded state.
class AnswersTest : public ConversationRuntimeTest {
 protected:
  // A run waiting for the user's reply to a question (or approval); returns the output that asked.
  RuntimeOutput asked(AgentEventKind kind, const std::string& session = "thread-1") {
    // Each call replaces run, so after two calls it refers to the second session only.
    run = world->acceptedRun(session);
    run->sink(world->interaction(*run, kind, "ask-" + session));
    const RuntimeOutputKind outputKind =
        kind == AgentEventKind::question ? RuntimeOutputKind::question : RuntimeOutputKind::approval;
    // The output need not be there when the sink returns, hence the wait. EXPECT is used because
    // ASSERT macros do not compile in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return !world->outputsOf(run->request.runID, outputKind).empty(); }));
    const RuntimeOutput output = world->outputsOf(run->request.runID, outputKind).front();
    // A reply sent before the interaction is actionable would be refused, so seeing the output is
    // not enough.
    EXPECT_TRUE(eventually([&] { return world->runtime->isInteractionActionable(*output.interactionAuthority); }));
    return output;
  }
  // Blocks until the task is done, so a test can look at the provider's records straight
  // afterwards.
  Outcome<void> answer(const RuntimeOutput& output, std::string text) {
    return testing::runTask(world->runtime->answerBound(output.interactionAuthority->interactionID,
                                                        output.interactionAuthority, std::move(text),
                                                        ConversationWorld::authorization()));
  }
  ProviderInteractionState stateOf(const RuntimeOutput& output) {
    return world->runtime->pendingInteraction(output.interactionAuthority->interactionID).state;
  }

  std::shared_ptr<ScriptedDispatch> run;
};

TEST_F(AnswersTest, AnAnswerReachesTheProviderOnceThroughTheFenceAndIsRecordedAnswered) {
  const RuntimeOutput question = asked(AgentEventKind::question);
  ASSERT_FALSE(answer(question, "main").hasError());
  EXPECT_EQ(world->codex->answers.size(), 1u);
  EXPECT_EQ(world->codex->answers.front().second, "main");
  EXPECT_EQ(world->codex->fencePasses, 1);
  EXPECT_EQ(world->fence.countForTesting(), 0u);
  EXPECT_EQ(stateOf(question), ProviderInteractionState::answered);
  // The state is already answered here, but the output announcing it may come later.
  ASSERT_TRUE(eventually(
      [&] { return !world->outputsOf(run->request.runID, RuntimeOutputKind::interactionResolved).empty(); }));
  EXPECT_EQ(world->outputsOf(run->request.runID, RuntimeOutputKind::interactionResolved).front().text,
            "The exact session accepted the response and resumed work.");

  // Answered once is answered: a second reply is refused before anything is sent.
  const auto again = failureOf<ConversationRuntimeError>(answer(question, "main"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), ConversationRuntimeError::Case::interactionNotActionable);
  EXPECT_EQ(world->codex->answers.size(), 1u);
}

// The island asks four times a second whether the question it shows may still be answered; asked again with nothing
// changed the answer stands, and each change of the interaction or of its run, through the runtime, this store or
// another connection to the file, is seen at the next asking.
TEST_F(AnswersTest, ActionabilityAskedAgainFollowsEveryChangeOfTheInteractionAndItsRun) {
  // Ends the run without touching the interaction record, so a refusal afterwards has to come from
  // the run's state. The store is a parameter so that the same edit can go through either
  // connection.
  const auto changeRun = [](SecureLocalStore& store, const RuntimeOutput& output) {
    (void)store.update<AgentRunRecord>(output.runID.rawValue(), OwnerID("owner-1"),
                                       [](AgentRunRecord& record) { record.state = agent_work_state::completed; });
  };
  // A failed ASSERT_FALSE in the first case leaves only its lambda; the loop goes on with its
  // checks.
  const struct {
    const char* name;
    std::function<void(const RuntimeOutput&)> change;
  } cases[] = {
      {"answered through the runtime",
       [&](const RuntimeOutput& output) { ASSERT_FALSE(answer(output, "main").hasError()); }},
      {"its run changed in this store", [&](const RuntimeOutput& output) { changeRun(world->store, output); }},
      {"its run changed by another connection",
       [&](const RuntimeOutput& output) {
         // This write does not pass through world->store, so the runtime can learn of it only from
         // the file.
         SecureLocalStore other(world->home / "runtime.sqlite3", world->keys);
         changeRun(other, output);
       }},
  };
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions run from thread-1 to thread-3, giving each case a run that no earlier case has
    // ended.
    const RuntimeOutput question = asked(AgentEventKind::question, "thread-" + std::to_string(++session));
    const PendingInteractionAuthority& shown = *question.interactionAuthority;
    // Repeated so that an answer the runtime may remember is in place before the change; a
    // remembered true must not survive it.
    for (int again = 0; again < 3; ++again) EXPECT_TRUE(world->runtime->isInteractionActionable(shown));
    c.change(question);
    EXPECT_FALSE(world->runtime->isInteractionActionable(shown));
    EXPECT_FALSE(world->runtime->isInteractionActionable(shown));
  }
}

// Both threads offer the same valid reply. Either may win, and the loser gets the same refusal as
// a late second reply.
TEST_F(AnswersTest, TwoConcurrentAnswersToOneInteractionGiveOneProviderCall) {
  const RuntimeOutput question = asked(AgentEventKind::question);
  std::optional<Outcome<void>> first;
  std::optional<Outcome<void>> second;
  // Each thread writes its own optional, and both are read only after the joins, so the results
  // need no lock.
  std::thread one([&] { first = answer(question, "main"); });
  std::thread two([&] { second = answer(question, "main"); });
  one.join();
  two.join();
  // Two bools that differ mean one success and one failure; two successes or two failures both
  // break this.
  EXPECT_NE(first->hasError(), second->hasError());
  const auto refused = failureOf<ConversationRuntimeError>(first->hasError() ? *first : *second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ConversationRuntimeError::Case::interactionNotActionable);
  std::lock_guard guard(world->codex->mutex);
  EXPECT_EQ(world->codex->answers.size(), 1u);
}

// Both failures surface as SessionProviderError, so the recorded state tells them apart:
// acknowledged leaves room for another try, while ambiguous closes the interaction, since a repeat
// could reach the provider twice.
TEST_F(AnswersTest, AReplyRefusedBeforeItsEffectStaysAnswerableAndOneThatMayHaveLeftIsAmbiguous) {
  const RuntimeOutput question = asked(AgentEventKind::question);
  world->codex->refuseBeforeEffect = true;
  EXPECT_TRUE(failureOf<SessionProviderError>(answer(question, "main")));
  EXPECT_EQ(stateOf(question), ProviderInteractionState::acknowledged);
  EXPECT_TRUE(world->runtime->isInteractionActionable(*question.interactionAuthority));

  // Cleared so that the second reply gets beyond the early refusal and fails at the later point.
  world->codex->refuseBeforeEffect = false;
  world->codex->interactionFails = true;
  EXPECT_TRUE(failureOf<SessionProviderError>(answer(question, "main")));
  EXPECT_EQ(stateOf(question), ProviderInteractionState::ambiguous);
  EXPECT_FALSE(world->runtime->isInteractionActionable(*question.interactionAuthority));
  ASSERT_TRUE(eventually(
      [&] { return !world->outputsOf(run->request.runID, RuntimeOutputKind::interactionUncertain).empty(); }));
  // Only the reply that may have been sent is reported as uncertain.
  EXPECT_EQ(world->outputsOf(run->request.runID, RuntimeOutputKind::interactionUncertain).size(), 1u);
  EXPECT_EQ(world->fence.countForTesting(), 0u);
}

// The misfits are tried against live interactions, and the last step then approves one of them
// properly, which shows that the refusals used nothing up.
TEST_F(AnswersTest, RepliesThatDoNotFitTheInteractionAreRefusedWithNothingChanged) {
  const RuntimeOutput question = asked(AgentEventKind::question, "thread-1");
  const RuntimeOutput approval = asked(AgentEventKind::approval, "thread-2");
  // Counterpart of answer() for approvals; the digest is passed separately so that a wrong one can
  // be combined with a genuine authority.
  const auto approve = [&](const RuntimeOutput& output, std::string digest) {
    return testing::runTask(world->runtime->approveBound(output.interactionAuthority->interactionID,
                                                         output.interactionAuthority, std::move(digest),
                                                         ConversationWorld::authorization()));
  };
  using Case = ConversationRuntimeError::Case;
  EXPECT_EQ(failureOf<ConversationRuntimeError>(answer(question, " \n "))->kind(), Case::interactionNotActionable);
  // The first test gets "main" accepted, so the surrounding spaces alone cause this refusal: the
  // reply is not trimmed to fit.
  EXPECT_EQ(failureOf<ConversationRuntimeError>(answer(question, " main "))->kind(), Case::interactionNotActionable);
  EXPECT_EQ(failureOf<ConversationRuntimeError>(approve(approval, ""))->kind(), Case::approvalDigestMismatch);
  EXPECT_EQ(failureOf<ConversationRuntimeError>(approve(approval, "action_0"))->kind(), Case::approvalDigestMismatch);
  // The digest is the question's own, so only the kind is wrong, and the error has to say so.
  EXPECT_EQ(failureOf<ConversationRuntimeError>(approve(question, question.interactionAuthority->exactActionDigest))
                ->kind(),
            Case::interactionKindMismatch);
  EXPECT_EQ(stateOf(question), ProviderInteractionState::acknowledged);
  EXPECT_EQ(stateOf(approval), ProviderInteractionState::acknowledged);
  EXPECT_TRUE(world->codex->answers.empty());
  EXPECT_TRUE(world->runtime->isVoiceApprovable(approval.interactionAuthority->interactionID));

  ASSERT_FALSE(approve(approval, approval.interactionAuthority->exactActionDigest).hasError());
  EXPECT_EQ(world->codex->approvals.size(), 1u);
  EXPECT_EQ(stateOf(approval), ProviderInteractionState::answered);
}

// Raises the question by hand, because asked() waits for the interaction to become actionable and
// this one must not.
TEST_F(AnswersTest, AnInteractionThatMayNotBeActedOnInlineIsNeverClaimed) {
  run = world->acceptedRun("thread-1");
  ProviderEventEnvelope secret = world->interaction(*run, AgentEventKind::question, "ask-secret");
  // Copies the ordinary question schema and changes one flag, so the refusal is down to isSecret.
  ProviderQuestionInteractionSchema schema = *ConversationWorld::questionSchema().question();
  schema.isSecret = true;
  secret.interactionSchema = ProviderInteractionSchema(schema);
  run->sink(secret);
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(run->request.runID, RuntimeOutputKind::question).empty(); }));
  const RuntimeOutput question = world->outputsOf(run->request.runID, RuntimeOutputKind::question).front();
  // The output withholds the schema but still carries the authority, so a reply can be attempted
  // and the runtime itself has to refuse it.
  EXPECT_FALSE(question.interactionSchema);
  ASSERT_TRUE(question.interactionAuthority);
  const auto refused = failureOf<ConversationRuntimeError>(answer(question, "main"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ConversationRuntimeError::Case::interactionNotActionable);
  // Still acknowledged: the refused reply did not move the interaction on, and the checks below
  // find no trace of it at the provider or in the fence.
  EXPECT_EQ(stateOf(question), ProviderInteractionState::acknowledged);
  EXPECT_TRUE(world->codex->answers.empty());
  EXPECT_EQ(world->fence.countForTesting(), 0u);
}

}  // namespace
}  // namespace roridud::conversation_test
