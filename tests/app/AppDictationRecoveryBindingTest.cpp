// The binding between the secure-input boundary and durable dictation recovery, over the real recovery
// coordinator in the durability tests' harness: the boundary's purge is the coordinator's own, which moves its
// epoch and stops its retry timer, or an upload already on its way would write back what the purge removed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../durability/DictationDurabilityHarness.hpp"
#include "app/AppDictationRecoveryBinding.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/EmergencyDictationAudio.hpp"

namespace roridud {
namespace {

const TurnReference bindingTurn{*Uuid::parse("55555555-5555-4555-8555-555555555555"), 1, TurnMode::dictate};

// A long dictation of two segments queued for recovery, the first transcribed, then ended by the user.
void queueTwoSegmentsTheFirstTranscribed(testing::DurabilityHarness& harness, testing::MemorySlotPersistence& slots) {
  harness.recovery.configureDictationRecovery(slots);
  harness.host.startDictation(bindingTurn);
  for (std::uint8_t seed : {1, 2}) {  // the second segment queues behind the first, still being transcribed
    harness.host.capture(testing::speechPCM(300, seed));
    harness.advance(std::chrono::seconds(300));
  }
  harness.host.capturing = false;  // the user ends it; the live final settles the first segment
  ASSERT_TRUE(harness.recovery.appendFinalTail({}, 9, VoiceTurnCommitLane::dictation).has_value());
  harness.delivery.deliverDictation(testing::finalSaying(bindingTurn, "第一段。", "第一段"));
  ASSERT_TRUE(harness.recovery.dictationRecovery()->hasSegments());
}

// The next dictation's context comes from what the queue holds transcribed.
TEST(AppDictationRecoveryBindingTest, TheQueuesLastTranscribedSegmentIsTheNextDictationsContext) {
  testing::DurabilityHarness harness;
  testing::MemorySlotPersistence slots;
  ASSERT_NO_FATAL_FAILURE(queueTwoSegmentsTheFirstTranscribed(harness, slots));
  AppDictationRecoveryBinding binding(harness.clock);
  const DictationRecoveryNeighbour& neighbour = binding;
  EXPECT_EQ(neighbour.lastCompleteSegmentText(), std::nullopt) << "no recovery bound yet";
  binding.setRecovery(&harness.recovery);
  EXPECT_EQ(neighbour.lastCompleteSegmentText(), std::optional<std::string>("第一段。"));
}

TEST(AppDictationRecoveryBindingTest, TheBoundarysPurgeIsTheCoordinatorsAndTakesTheEmergencyAudio) {
  testing::DurabilityHarness harness;
  testing::MemorySlotPersistence slots;
  ASSERT_NO_FATAL_FAILURE(queueTwoSegmentsTheFirstTranscribed(harness, slots));
  ASSERT_TRUE(harness.recovery.retryTimerArmed());
  std::filesystem::create_directories(EmergencyDictationAudio::url().parent_path());
  std::ofstream(EmergencyDictationAudio::url()) << "RIFF";

  AppDictationRecoveryBinding binding(harness.clock);
  binding.setRecovery(&harness.recovery);
  const std::uint64_t epochBefore = harness.recovery.dictationRecoveryEpoch();
  DictationRecoveryPrivacyParticipant& participant = binding;
  EXPECT_TRUE(participant.purgeDurableDictationRecoveryForSecureInput());

  EXPECT_NE(harness.recovery.dictationRecoveryEpoch(), epochBefore) << "an upload in flight no longer acts";
  EXPECT_FALSE(harness.recovery.retryTimerArmed());
  EXPECT_FALSE(harness.recovery.dictationRecoveryNetworkInFlight());
  EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  EXPECT_FALSE(std::filesystem::exists(EmergencyDictationAudio::url()));
  EXPECT_FALSE(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::secureInputMarkerName));
}

// The boundary ends a dictation by settling its turn, and a new dictation starts afresh: either way the segment a
// full disk left in memory behind the kept one goes too, and nothing transcribes it afterwards.
TEST(AppDictationRecoveryBindingTest, ASettledOrNewDictationForgetsTheSegmentAFullDiskLeftInMemory) {
  struct Case {
    const char* name;
    void (DictationRecoveryNeighbour::*reset)();
  };
  for (const Case& c : {Case{"the turn settled", &DictationRecoveryNeighbour::clearForSettledDictationTurn},
                        Case{"a new dictation", &DictationRecoveryNeighbour::resetForNewDictation}}) {
    SCOPED_TRACE(c.name);
    testing::DurabilityHarness harness;
    testing::MemorySlotPersistence slots;
    harness.recovery.configureDictationRecovery(slots);
    AppDictationRecoveryBinding binding(harness.clock);
    binding.setRecovery(&harness.recovery);
    harness.host.startDictation(bindingTurn);
    harness.host.capture(testing::speechPCM(300, 1));
    harness.advance(std::chrono::seconds(300));
    slots.failWrites(1'000);
    harness.host.capture(testing::speechPCM(300, 2));
    harness.advance(std::chrono::seconds(300));
    ASSERT_TRUE(harness.recovery.holdsSegmentInMemory());
    const int fallbacks = harness.host.httpFallbacks;

    DictationRecoveryNeighbour& neighbour = binding;
    (neighbour.*c.reset)();
    EXPECT_FALSE(harness.recovery.holdsSegmentInMemory());
    harness.recovery.transcribeHeldSegment();
    EXPECT_EQ(harness.host.httpFallbacks, fallbacks) << "nothing is uploaded";
  }
}

}  // namespace
}  // namespace roridud
