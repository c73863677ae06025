// Faults mended in the durable delivery of a long dictation: a reused intent compares its text canonically, and
// a durable assembly that cannot deliver leaves no turn of its own open.

#include <gtest/gtest.h>

#include "DictationDurabilityHarness.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;

// Both tests drive the recovery coordinator directly, without recording any audio. The first
// prepares the same sentence in different encodings and watches when the quarantine sets in; the
// second fills the queue by hand, takes away the final commit and checks that the refused delivery
// also closes the turn it opened.
const TurnReference mendsTurn{*Uuid::parse("66666666-6666-4666-8666-666666666666"), 1, TurnMode::dictate};

TEST(DurableDeliveryMends, APreparedIntentIsReusedForItsTextInEitherUnicodeForm) {
  DurabilityHarness harness;
  testing::MemorySlotPersistence slots;
  harness.recovery.configureDictationRecovery(slots);
  const auto prepare = [&](const std::string& text) {
    return harness.recovery.prepareDurableDictationTextDelivery(finalSaying(mendsTurn, text, text),
                                                                VoiceTurnWriteMutationSource::fidelityArtifact);
  };
  ASSERT_TRUE(prepare("caf\u00e9 au lait"));  // é as one code point
  // The two forms differ in bytes, 13 against 14, so a plain byte comparison would refuse this one
  // and quarantine the recovery.
  EXPECT_TRUE(prepare("cafe\u0301 au lait")) << "the same text, é as e and a combining accent";
  EXPECT_FALSE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
  // Canonical equality does not strip accents: without its accent the word is a different text.
  EXPECT_FALSE(prepare("cafe au lait")) << "another text is refused";
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
}

TEST(DurableDeliveryMends, AnAssemblyWithoutItsFinalCommitSettlesTheTurnItStarted) {
  DurabilityHarness harness;
  testing::MemorySlotPersistence slots;
  harness.recovery.configureDictationRecovery(slots);
  auto& queue = *harness.recovery.dictationRecovery();
  const auto first = queue.append(Bytes(4), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, Date{});
  queue.markComplete(first.id, testing::transcriptSaying("第一段"));
  (void)queue.append({}, DictationCheckpointSegmentKind::finalTail, "Editor", first.sessionID, Date{});
  // The empty tail was never marked complete, yet the queue counts as complete: a segment without
  // audio needs no transcript.
  ASSERT_TRUE(queue.allComplete());
  harness.recovery.durableDictationFinalCommit.reset();

  harness.recovery.maybeDeliverDurableDictationAssembly();
  EXPECT_EQ(harness.host.lastState().detail, "长听写最终提交时刻缺失；加密内容保留但不会自动交付");
  ASSERT_EQ(harness.host.abortedTurns.size(), 1u);
  // The test itself started no turn, so the current turn in the ledger can only come from the
  // delivery.
  EXPECT_EQ(harness.host.abortedTurns.front().id, harness.host.ledger.current()->turn.id)
      << "the turn started for the delivery";
  EXPECT_FALSE(harness.host.active) << "no session turn is left waiting";
  EXPECT_TRUE(harness.unified.started.empty());
}

}  // namespace
}  // namespace roridud
