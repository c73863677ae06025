// The persisted bracket around one external write: prepared once for exactly one text, confirmed before its
// data go, and marked ambiguous when the cleanup cannot finish.

#include <gtest/gtest.h>

#include "DictationDurabilityHarness.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;

// The tests prepare an intent, make chosen storage writes fail, run the clean-up and read back the
// state the queue then holds. The clean-up writes twice, first the confirmation and then the
// removal of the session, and what remains depends on which write fails: an ambiguous intent after
// the first, a confirmed one after the second. Both leave the recovery quarantined, as does
// preparing another text while an intent is unresolved.
const TurnReference bracketedTurn{*Uuid::parse("66666666-6666-4666-8666-666666666666"), 1, TurnMode::dictate};
constexpr auto fidelity = VoiceTurnWriteMutationSource::fidelityArtifact;

class DurableDeliveryBracketTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.recovery.configureDictationRecovery(slots); }

  // The queue's accessor does not take the lock itself, so it is held here while the intent is
  // copied out.
  std::optional<DictationExternalDeliveryIntent> intent() {
    auto* queue = harness.recovery.dictationRecovery();
    std::lock_guard guard(queue->lock());
    return queue->deliveryIntentUnlocked();
  }

  // Declared before the harness so that it is destroyed after it; the recovery works on this very
  // object, which is how failures injected later take effect.
  testing::MemorySlotPersistence slots;
  DurabilityHarness harness;
};

TEST_F(DurableDeliveryBracketTest, OnePreparationServesOneTextAndRefusesAnother) {
  const auto result = finalSaying(bracketedTurn, "你好", "你好");
  ASSERT_TRUE(harness.recovery.prepareDurableDictationTextDelivery(result, fidelity));
  const int intentWrites = slots.intentWrites;
  EXPECT_TRUE(harness.recovery.prepareDurableDictationTextDelivery(result, fidelity)) << "the same text reuses it";
  // An unchanged count shows that the second preparation found the stored intent and did not seal
  // it again.
  EXPECT_EQ(slots.intentWrites, intentWrites);

  EXPECT_EQ(harness.recovery.prepareDurableDictationTextDelivery(finalSaying(bracketedTurn, "别的", "别的"), fidelity).refusal,
            DurableDeliveryPreparation::Refusal::unresolvedIntent);
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
  EXPECT_EQ(intent()->dictationTextPayload->exactText, "你好") << "the intent is neither overwritten nor replaced";
}

TEST_F(DurableDeliveryBracketTest, TheExactTextIsBoundedInBytes) {
  for (const auto& [bytes, prepared] : {std::pair{262'144u, true}, std::pair{262'145u, false}}) {
    SCOPED_TRACE(bytes);
    // Each size needs its own harness: an intent left by the first case would refuse the second as
    // unresolvedIntent and hide the size limit.
    DurabilityHarness fresh;
    testing::MemorySlotPersistence freshSlots;
    fresh.recovery.configureDictationRecovery(freshSlots);
    // The letter takes one byte in UTF-8, so the string's length is its size in bytes: 262,144 is
    // the largest accepted and one more is refused.
    const std::string text(bytes, 'a');
    const auto preparation = fresh.recovery.prepareDurableDictationTextDelivery(finalSaying(bracketedTurn, text, text), fidelity);
    EXPECT_EQ(preparation.prepared(), prepared);
    if (!prepared) {
      EXPECT_EQ(preparation.refusal, DurableDeliveryPreparation::Refusal::storageUnavailable)
          << "nothing durable holds the text, so it may be written once";
    }
  }
}

TEST_F(DurableDeliveryBracketTest, ACleanupThatCannotConfirmMarksTheIntentAmbiguous) {
  ASSERT_TRUE(harness.recovery.prepareDurableDictationTextDelivery(finalSaying(bracketedTurn, "你好", "你好"), fidelity));
  // One failure is enough, as the confirmation is the first write of the clean-up.
  slots.failWrites(1);
  EXPECT_FALSE(harness.recovery.clearDurableDictationRecoveryAfterExternalDelivery());
  EXPECT_TRUE(harness.logged("长听写交付后两阶段清理未完成；持久意图禁止自动重贴"));
  EXPECT_EQ(intent()->state, DictationExternalDeliveryIntentState::ambiguous);
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
}

TEST_F(DurableDeliveryBracketTest, ACleanupCutBetweenItsPhasesLeavesAConfirmedIntent) {
  ASSERT_TRUE(harness.recovery.prepareDurableDictationTextDelivery(finalSaying(bracketedTurn, "你好", "你好"), fidelity));
  slots.failWrites(1, 1);  // the confirmation is written; the removal of the session is not
  EXPECT_FALSE(harness.recovery.clearDurableDictationRecoveryAfterExternalDelivery());
  // Once the confirmation is stored the outcome of the write is known, so the later failure must
  // not turn the state back to ambiguous.
  EXPECT_EQ(intent()->state, DictationExternalDeliveryIntentState::effectConfirmed) << "confirmed stays confirmed";
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
}

TEST_F(DurableDeliveryBracketTest, ACleanupWithoutAnyPreparationChangesNothing) {
  EXPECT_TRUE(harness.recovery.clearDurableDictationRecoveryAfterExternalDelivery());
  EXPECT_FALSE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
  // Neither kind of write happened, so a clean-up with nothing to clear succeeds without touching
  // storage.
  EXPECT_EQ(slots.slotWrites + slots.intentWrites, 0);
}

}  // namespace
}  // namespace roridud
