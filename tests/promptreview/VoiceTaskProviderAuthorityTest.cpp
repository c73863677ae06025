/*
 * Checks who may cause which provider effect. permits compares a requested effect with an optional
 * authority, and operation turns an authority into the one thing the send boundary may do, or
 * nothing. A visible send opens new work and a bound reply reaches a pending interaction; neither
 * can stand in for the other. The last test covers values a review carries: the interaction
 * snapshot and the shared screen slot.
 */
#include <gtest/gtest.h>

#include "promptreview/ScreenReferenceFixtures.hpp"

#include <optional>
#include <string>
#include <vector>

#include "promptreview/PromptTurnValues.hpp"
#include "promptreview/VoiceTaskProviderAuthority.hpp"

namespace roridud {
namespace {


using Authority = VoiceTaskProviderAuthority;
using Effect = VoiceTaskProviderEffect;
using Operation = VoiceTaskProviderOperation;

// Two calls with the same kind give equal targets, so a row refused below fails for its type of
// authority and not for a differing field.
VoiceTaskInteractionTarget target(ProviderInteractionKind kind = ProviderInteractionKind::question) {
  return {SessionBindingID(std::string("binding_a")), AgentRunID(std::string("run_1")),
          StableRuntimeID<ProviderInteractionIDScope>(std::string("interaction_1")), 7, kind, "action_1"};
}

TEST(VoiceTaskAuthorityPolicyTest, NewWorkNeedsAVisibleSendForExactlyThatEffect) {
  const struct {
    Effect effect;
    std::optional<Authority> authority;
    bool permitted;
  } cases[] = {
      {Effect::newTask(), std::nullopt, false},
      {Effect::newSession(), std::nullopt, false},
      {Effect::newTask(), Authority::visibleReviewSend(Effect::newTask()), true},
      {Effect::newSession(), Authority::visibleReviewSend(Effect::newSession()), true},
      {Effect::newTask(), Authority::visibleReviewSend(Effect::newSession()), false},
      {Effect::newSession(), Authority::visibleReviewSend(Effect::newTask()), false},
      {Effect::newTask(), Authority::requestBoundInteraction(target()), false},
      {Effect::newSession(), Authority::requestBoundInteraction(target()), false},
      // A visible review can never answer or approve an interaction, even one named exactly.
      {Effect::pendingInteraction(target()), Authority::visibleReviewSend(Effect::pendingInteraction(target())),
       false},
      {Effect::pendingInteraction(target()), std::nullopt, false},
  };
  // Permission needs the authority to name the same effect: newTask does not cover newSession, nor
  // the reverse, and a missing authority permits nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(VoiceTaskAuthorityPolicy::permits(c.effect, c.authority), c.permitted);
  }
}

TEST(VoiceTaskAuthorityPolicyTest, ABoundReplyReachesOnlyTheInteractionEqualInAllSixFields) {
  const auto exact = target();
  EXPECT_TRUE(
      VoiceTaskAuthorityPolicy::permits(Effect::pendingInteraction(exact), Authority::requestBoundInteraction(exact)));

  // Six copies, one for each field and changed in that field alone, such as generation 7 to 8. A
  // field left out of the comparison would let its copy through, and a new field needs a copy of
  // its own.
  std::vector<VoiceTaskInteractionTarget> others(6, exact);
  others[0].bindingID = SessionBindingID(std::string("binding_b"));
  others[1].runID = AgentRunID(std::string("run_2"));
  others[2].interactionID = StableRuntimeID<ProviderInteractionIDScope>(std::string("interaction_2"));
  others[3].generation = 8;
  others[4].kind = ProviderInteractionKind::approval;
  others[5].exactActionDigest = "action_2";
  for (const auto& other : others) {
    EXPECT_FALSE(VoiceTaskAuthorityPolicy::permits(Effect::pendingInteraction(exact),
                                                   Authority::requestBoundInteraction(other)));
  }
}

TEST(VoiceTaskAuthorityPolicyTest, TheSendBoundaryDerivesOneOperationFromTheAuthority) {
  const auto question = target(ProviderInteractionKind::question);
  const auto approval = target(ProviderInteractionKind::approval);
  EXPECT_EQ(VoiceTaskAuthorityPolicy::operation(Authority::visibleReviewSend(Effect::newTask())),
            Operation{Operation::DispatchNewTask{}});
  EXPECT_EQ(VoiceTaskAuthorityPolicy::operation(Authority::visibleReviewSend(Effect::newSession())),
            Operation{Operation::CreateNewSession{}});
  // The kind of the target decides between answering and approving, and the target travels along
  // unchanged.
  EXPECT_EQ(VoiceTaskAuthorityPolicy::operation(Authority::requestBoundInteraction(question)),
            Operation{Operation::AnswerPending{question}});
  EXPECT_EQ(VoiceTaskAuthorityPolicy::operation(Authority::requestBoundInteraction(approval)),
            Operation{Operation::ApprovePending{approval}});
  // A visible send naming an interaction yields no operation, in line with permits refusing that
  // pair above.
  EXPECT_EQ(VoiceTaskAuthorityPolicy::operation(Authority::visibleReviewSend(Effect::pendingInteraction(question))),
            std::nullopt);
}

TEST(PromptTurnValuesTest, SnapshotsCompareEntryByEntryAndTheSlotIsSharedByReference) {
  const PromptInteractionSnapshot seen{{"interaction_1|run_1|7|question|acknowledged|action_1"}};
  EXPECT_EQ(seen, (PromptInteractionSnapshot{{"interaction_1|run_1|7|question|acknowledged|action_1"}}));
  // The same interaction going from acknowledged to answered already counts as a change, as does
  // one more entry.
  EXPECT_NE(seen, (PromptInteractionSnapshot{{"interaction_1|run_1|7|question|answered|action_1"}}));
  EXPECT_NE(seen, (PromptInteractionSnapshot{{"interaction_1|run_1|7|question|acknowledged|action_1",
                                               "interaction_2|run_1|8|approval|acknowledged|action_2"}}));

  // A capture that finishes after the review opened updates the slot the review's context holds.
  auto slot = std::make_shared<PromptScreenContextSlot>(TurnReference{}, ContextCapsuleSnapshot{});
  // context shares ownership of slot, so the writes below show through it although it is const; a
  // copied slot would still hold the capsule from before the capture.
  const PromptTurnContext context{std::nullopt, slot};
  slot->capsule.status = ContextCapsuleStatus::ready();
  slot->reference = testing::storedScreenRef("screen_1", Date::fromSinceReference(60), Date{});
  EXPECT_EQ(context.screenSlot->capsule.status, ContextCapsuleStatus::ready());
  EXPECT_TRUE(context.screenSlot->reference.has_value());
  // Nothing in this test sets the flag, so true is the value a new slot starts with.
  EXPECT_TRUE(context.screenSlot->presentationAllowed);
}

}  // namespace
}  // namespace roridud
