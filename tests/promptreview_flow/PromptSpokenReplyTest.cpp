#include <gtest/gtest.h>

#include "promptreview_flow/PromptFlowHarness.hpp"

// Spoken answers and approvals bound to one pending interaction, through the real approval binder and sessions
// document; the runtime's answer and approval are scripted.
namespace roridud::promptflow_test {
namespace {

class SpokenReplyTest : public PromptFlowTest {
 protected:
  SpokenReplyTest() {
    host.environment.conversation = runtime;
    writeSessions({reviewed});
    const double later = host.now().sinceReference + 3600;
    question = record(binding.rawValue(), "req-q", ProviderInteractionKind::question,
                      ProviderInteractionState::acknowledged, later);
    approvalA = record(binding.rawValue(), "req-a", ProviderInteractionKind::approval,
                       ProviderInteractionState::acknowledged, later);
    approvalB = record(binding.rawValue(), "req-b", ProviderInteractionKind::approval,
                       ProviderInteractionState::acknowledged, later);
    for (const auto& r : {question, approvalA, approvalB}) runtime->records.emplace(r.id.rawValue(), r);
  }

  // A spoken reply bound to `target` in a fresh turn, with the interactions `waiting` pending.
  void reply(const std::string& spoken, const VoiceTaskInteractionTarget& target,
             const std::vector<PendingInteractionRecord>& waiting) {
    onMain([&] {
      const TurnReference turn = agentTurn();
      host.begin(turn);
      host.settlements.clear();
      host.spoken.clear();
      host.states.clear();
      auto& cache = coordinator->pendingInteractions();
      cache.clear();
      for (const auto& r : waiting) cache[binding.rawValue()].insert(r.id.rawValue());
      const PromptInteractionSnapshot bound = coordinator->promptInteractionSnapshot(binding);
      coordinator->handlePromptDecision(
          PromptPreviewDecision::send(spoken, std::nullopt, PromptReviewDestination::existingSession(reviewed), false),
          PromptTurnContext{}, turn, bound, draftFor(turn, spoken),
          VoiceTaskProviderAuthority::requestBoundInteraction(target));
    });
    ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); })) << spoken;
  }

  AgentSession reviewed = session("s1");
  SessionBindingID binding = PromptReviewCoordinator::bindingID(reviewed, "laptop");
  PendingInteractionRecord question = record("b", "q", ProviderInteractionKind::question,
                                             ProviderInteractionState::acknowledged, 0);
  PendingInteractionRecord approvalA = question;
  PendingInteractionRecord approvalB = question;
};

// "approve challenge <token>" approves exactly the approval it names and nothing else; a spoken answer answers
// exactly its question; both leave the pending cache and settle the turn delivered.
TEST_F(SpokenReplyTest, ABoundReplyAnswersOrApprovesExactlyItsInteraction) {
  reply("approve challenge " + approvalA.approvalChallengeToken(), interactionTarget(approvalA), {question, approvalA, approvalB});
  onMain([&] {
    ASSERT_EQ(runtime->approvals.size(), 1u);
    EXPECT_EQ(runtime->approvals[0], std::make_pair(approvalA.id.rawValue(), approvalA.exactActionDigest));
    EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::delivered);
    EXPECT_EQ(host.states.back(), std::make_pair(AppState::processing, std::string("精确 session 已收到回复")));
    EXPECT_FALSE(coordinator->pendingInteractions().at(binding.rawValue()).contains(approvalA.id.rawValue()));
    ASSERT_EQ(host.handoffs.size(), 1u);
    EXPECT_EQ(host.handoffs[0].first.kind, PromptHandoffAuthority::Kind::interaction);
    EXPECT_EQ(host.handoffs[0].first.interactionID, approvalA.id);
  });

  reply("Use the staging database", interactionTarget(question), {question});
  onMain([&] {
    ASSERT_EQ(runtime->answers.size(), 1u);
    EXPECT_EQ(runtime->answers[0], std::make_pair(question.id.rawValue(), std::string("Use the staging database")));
    EXPECT_FALSE(coordinator->pendingInteractions().contains(binding.rawValue())) << "its last interaction";
    EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::delivered);
  });
}

// Every reply that does not bind to exactly its target causes nothing: the rejection is shown and spoken and the
// turn ends; the pending cache is untouched.
TEST_F(SpokenReplyTest, AReplyThatDoesNotBindExactlyItsTargetCausesNothing) {
  VoiceTaskInteractionTarget stale = interactionTarget(question);
  stale.generation = 2;
  VoiceTaskInteractionTarget otherBinding = interactionTarget(approvalA);
  otherBinding.bindingID = SessionBindingID("binding_elsewhere");
  PendingInteractionRecord answered = approvalA;
  answered.state = ProviderInteractionState::answered;
  struct Row {
    const char* name;
    std::string spoken;
    VoiceTaskInteractionTarget target;
    std::vector<PendingInteractionRecord> waiting;
    std::function<void()> arrange;
  };
  const std::vector<Row> rows = {
      {"token of another approval", "approve challenge " + approvalB.approvalChallengeToken(), interactionTarget(approvalA),
       {approvalA, approvalB}, [] {}},
      {"stale token of an answered approval", "approve challenge " + approvalA.approvalChallengeToken(),
       interactionTarget(approvalA), {approvalA}, [&] { runtime->records.insert_or_assign(approvalA.id.rawValue(), answered); }},
      {"approval without a token", "yes go ahead", interactionTarget(approvalA), {approvalA}, [] {}},
      {"answer carrying a challenge", "approve challenge " + approvalA.approvalChallengeToken(), interactionTarget(question),
       {question, approvalA}, [] {}},
      {"answer to an older generation", "Use the staging database", stale, {question}, [] {}},
      {"target in another session", "approve challenge " + approvalA.approvalChallengeToken(), otherBinding,
       {approvalA}, [] {}},
  };
  for (const Row& row : rows) {
    onMain([&] {
      for (const auto& r : {question, approvalA, approvalB}) runtime->records.insert_or_assign(r.id.rawValue(), r);
      row.arrange();
    });
    reply(row.spoken, row.target, row.waiting);
    onMain([&] {
      EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::aborted) << row.name;
      ASSERT_EQ(host.spoken.size(), 1u) << row.name;
      EXPECT_EQ(host.spoken[0].second, "The exact session dispatch was rejected. Nothing was rerouted.") << row.name;
    });
  }
  onMain([&] {
    EXPECT_TRUE(runtime->answers.empty());
    EXPECT_TRUE(runtime->approvals.empty());
  });
}

// A runtime that refuses the approval leaves the pending set as it was and aborts the turn. Only an approval that
// may have reached the provider has its authorization cancelled (which interrupts the run); a definite refusal
// before it leaves the run alone and the approval answerable.
TEST_F(SpokenReplyTest, ARefusedApprovalLeavesThePendingSetUntouched) {
  runtime->approvalFails = true;
  for (const bool afterItsEffect : {false, true}) {
    SCOPED_TRACE(afterItsEffect ? "refused after its effect" : "refused before its effect");
    onMain([&] {
      runtime->approvals.clear();
      runtime->approvalAuthorizations.clear();
      runtime->approvalFailsAfterItsEffect = afterItsEffect;
    });
    reply("approve challenge " + approvalA.approvalChallengeToken(), interactionTarget(approvalA), {approvalA});
    onMain([&] {
      EXPECT_EQ(runtime->approvals.size(), 1u);
      EXPECT_TRUE(coordinator->pendingInteractions().at(binding.rawValue()).contains(approvalA.id.rawValue()));
      EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::aborted);
      EXPECT_TRUE(host.previewCalls.empty()) << "no review was on screen for a spoken reply";
      ASSERT_EQ(runtime->approvalAuthorizations.size(), 1u);
      EXPECT_EQ(runtime->approvalAuthorizations[0]->isCancelled(), afterItsEffect);
    });
  }
}

}  // namespace
}  // namespace roridud::promptflow_test
