#include <gtest/gtest.h>

#include <algorithm>

#include "SpeechOutputTestSupport.hpp"

namespace roridud {
namespace {

using testing::CoordinatorHarness;
using Receipt = AudioPolicyTransitionReceipt;
using testing::trackedAnnouncement;

bool called(const testing::RecordingLedger& ledger, const std::string& call) {
  return std::ranges::find(ledger.calls, call) != ledger.calls.end();
}

// "a" playing (its first sample heard), "b" queued behind it; every call to the ledger recorded.
class SpeechInterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordinator.enqueueInternal(trackedAnnouncement("a"));
    coordinator.enqueueInternal(trackedAnnouncement("b"));
    harness.renderer.chunk(testing::pcmOf(100, 1));
    harness.player.reportFirst(coordinator.active()->dynamicSampleReceiptID);
  }

  testing::RecordingLedger ledger;
  CoordinatorHarness harness{&ledger};
  SpeechCoordinator& coordinator = *harness.coordinator;
};

TEST_F(SpeechInterruptionTest, BargeInsShareOneStopAndTheQueueGoesOnAfterTheMute) {
  harness.player.muteAtOnce = false;

  std::vector<std::optional<std::uint64_t>> mutedAt;
  coordinator.interruptForBargeIn(10, [&](auto at) { mutedAt.push_back(at); });
  coordinator.interruptForBargeIn(11, [&](auto at) { mutedAt.push_back(at); });
  EXPECT_EQ(harness.player.stops, 1);
  harness.renderer.chunk(testing::pcmOf(100, 2));
  EXPECT_EQ(harness.player.played.size(), 1u) << "no audio of the stopped attempt after the stop was asked";
  harness.player.answerStop(true);

  EXPECT_EQ(mutedAt, (std::vector<std::optional<std::uint64_t>>{7, 7}));
  EXPECT_EQ(harness.outcomeOf("a"), Said::dropped);
  EXPECT_TRUE(called(ledger, "fail d-a barge_in")) << ::testing::PrintToString(ledger.calls);
  ASSERT_TRUE(coordinator.active());
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "b") << "the queue goes on after a proven mute";

  // An unproven mute settles the attempt all the same, but nothing new starts.
  coordinator.enqueueInternal(trackedAnnouncement("c", true));
  coordinator.interruptForBargeIn(12, [&](auto at) { mutedAt.push_back(at); });
  harness.player.answerStop(false);
  EXPECT_EQ(mutedAt.back(), std::nullopt);
  EXPECT_EQ(harness.outcomeOf("b"), Said::dropped);
  EXPECT_FALSE(coordinator.active());
  EXPECT_EQ(harness.queuedIDs(), std::vector<std::string>{"c"});
}

// The live-performance marks a barge-in leaves: the stopped announcement's pending sample goes, and its latency
// runs from the barge-in to the proven mute; an unproven mute leaves no latency at all.
TEST(SpeechBargeInPerformanceTest, TheStoppedAnnouncementsSampleIsCancelledAndItsMuteRecorded) {
  struct Marks final : SpeechPerformanceRecording {
    void registerSample(std::string_view id, Pending) override { calls.push_back("register " + std::string(id)); }
    void firstPlayedSample(const std::string& id, std::uint64_t at) override {
      calls.push_back("first " + id + " " + std::to_string(at));
    }
    void cancel(const std::string& id) override { calls.push_back("cancel " + id); }
    void relate(const std::string& played, const std::string& sample) override {
      calls.push_back("relate " + played + " " + sample);
    }
    void recordBargeIn(const std::string& id, std::uint64_t at, std::uint64_t mutedAt) override {
      calls.push_back("barge " + id + " " + std::to_string(at) + " " + std::to_string(mutedAt));
    }
    std::vector<std::string> calls;
  } marks;
  CoordinatorHarness harness(nullptr, nullptr, &marks);
  SpeechCoordinator& coordinator = *harness.coordinator;
  coordinator.enqueueInternal(trackedAnnouncement("a"));
  coordinator.enqueueInternal(trackedAnnouncement("b"));
  harness.renderer.chunk(testing::pcmOf(100, 1));
  harness.player.reportFirst(coordinator.active()->dynamicSampleReceiptID);
  harness.player.muteAtOnce = false;
  coordinator.interruptForBargeIn(10);
  harness.player.answerStop(true);
  ASSERT_TRUE(coordinator.active());
  harness.renderer.chunk(testing::pcmOf(100, 1));
  harness.player.reportFirst(coordinator.active()->dynamicSampleReceiptID);
  coordinator.interruptForBargeIn(20);
  harness.player.answerStop(false);
  EXPECT_EQ(marks.calls, (std::vector<std::string>{"first a 1000", "cancel a", "barge a 10 7", "first b 1000", "cancel b"}));
}

TEST_F(SpeechInterruptionTest, AnExplicitStopSettlesEverythingAndStartsNothing) {
  coordinator.enqueueInternal(trackedAnnouncement("p", true));
  harness.player.muteAtOnce = false;

  std::vector<Receipt> receipts;
  coordinator.interruptForExplicitStop([&](Receipt r) { receipts.push_back(r); });
  EXPECT_EQ(harness.outcomeOf("p"), Said::deferred) << "queued entries are settled before the stop completes";
  EXPECT_TRUE(called(ledger, "complete d-p deferred"));
  EXPECT_EQ(harness.outcomeOf("b"), Said::dropped);
  EXPECT_FALSE(harness.outcomeOf("a"));
  harness.player.answerStop(true);
  EXPECT_EQ(receipts, (std::vector<Receipt>{{Receipt::Kind::muted, PlaybackMuteReceipt{3, 7}}}));
  EXPECT_EQ(harness.outcomeOf("a"), Said::dropped);
  EXPECT_FALSE(coordinator.active());
  EXPECT_TRUE(coordinator.queue().empty());

  // Nothing playing: no call to the player at all.
  const int stops = harness.player.stops;
  coordinator.interruptForExplicitStop([&](Receipt r) { receipts.push_back(r); });
  EXPECT_EQ(receipts.back().kind, Receipt::Kind::alreadySilent);
  EXPECT_EQ(harness.player.stops, stops);
}

TEST_F(SpeechInterruptionTest, APolicyChangeStopsOnlyWhatItRefuses) {
  // The same policy applied again while the answer plays: it is not cut, and it is spoken once.
  std::vector<Receipt> receipts;
  coordinator.audioPolicyDidChange([&](Receipt r) { receipts.push_back(r); });
  EXPECT_EQ(receipts.back().kind, Receipt::Kind::stillAccepted);
  EXPECT_EQ(harness.player.stops, 0);
  EXPECT_TRUE(coordinator.active()->pcmAdmissionOpen);
  harness.renderer.chunk(testing::pcmOf(100, 2));
  harness.player.reportDrained(coordinator.active()->dynamicSampleReceiptID);
  harness.renderer.finish();
  EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  EXPECT_EQ(harness.player.played.size(), 2u);
  EXPECT_EQ(coordinator.scheduledRetryCount(), 0u);

  // A new policy generation refuses b while it plays, and c waiting behind it.
  coordinator.enqueueInternal(trackedAnnouncement("c", true));
  harness.renderer.chunk(testing::pcmOf(100, 3));
  harness.policy.generation = 2;
  coordinator.audioPolicyDidChange([&](Receipt r) { receipts.push_back(r); });
  EXPECT_EQ(receipts.back(), (Receipt{Receipt::Kind::muted, PlaybackMuteReceipt{3, 5}}));
  EXPECT_EQ(harness.outcomeOf("b"), Said::dropped);
  EXPECT_EQ(harness.outcomeOf("c"), Said::deferred);
  EXPECT_TRUE(called(ledger, "fail d-b audio_policy_revoked")) << ::testing::PrintToString(ledger.calls);
  EXPECT_FALSE(coordinator.active());
  EXPECT_FALSE(coordinator.actualSpeechOutputActive());

  // Nothing playing and nothing refused: silent at once.
  coordinator.audioPolicyDidChange([&](Receipt r) { receipts.push_back(r); });
  EXPECT_EQ(receipts.back().kind, Receipt::Kind::alreadySilent);
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST_F(SpeechInterruptionTest, CaptureAndOwnershipHoldTheOutputUntilReleased) {
  auto firstTalk = testing::trackedAnnouncement("f");
  firstTalk.priority = SpeechQueuePriority::firstTalk;
  firstTalk.voiceSnapshot = testing::voiceFor("en");
  coordinator.enqueueInternal(firstTalk);
  coordinator.enqueueInternal(trackedAnnouncement("p", true));

  std::vector<std::optional<std::uint64_t>> mutedAt;
  coordinator.suspendForCapture(20, [&](auto at) { mutedAt.push_back(at); });
  EXPECT_EQ(mutedAt, (std::vector<std::optional<std::uint64_t>>{5}));
  EXPECT_EQ(harness.outcomeOf("a"), Said::dropped);
  EXPECT_EQ(harness.outcomeOf("b"), Said::dropped);
  EXPECT_EQ(harness.queuedIDs(), (std::vector<std::string>{"f", "p"})) << "first-talk and preserved speech wait";
  EXPECT_FALSE(coordinator.active()) << "nothing starts during the capture";
  EXPECT_TRUE(called(ledger, "fail d-a barge_in"));

  // Losing the voice ends what waited, without a stop of the silent player (which would end the capture's
  // microphone); regaining it lets new speech start again.
  const int stops = harness.player.stops;
  coordinator.suspendForOwnershipLoss();
  EXPECT_EQ(harness.outcomeOf("p"), Said::deferred);
  EXPECT_TRUE(coordinator.queue().empty());
  EXPECT_EQ(harness.player.stops, stops);
  coordinator.cancelAll();  // releases the capture hold, not the ownership hold
  coordinator.enqueueInternal(trackedAnnouncement("n"));
  EXPECT_EQ(harness.outcomeOf("n"), Said::dropped) << "not admitted while another process holds the voice";
  coordinator.resumeAfterOwnershipRegained();
  coordinator.enqueueInternal(trackedAnnouncement("m"));
  ASSERT_TRUE(coordinator.active());
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "m");
}

// Audio that a stop could not prove silent may still be heard: losing the voice then asks the player for proof
// instead of taking the player's idleness for it, and a second loss in a row asks nothing more.
TEST_F(SpeechInterruptionTest, LosingTheVoiceClearsSpeakingOnlyOnProofAndOnlyOnce) {
  harness.player.muteAtOnce = false;
  coordinator.interruptForBargeIn(10);
  harness.player.answerStop(false);
  ASSERT_TRUE(coordinator.actualSpeechOutputActive());
  harness.player.idle = true;  // gone idle on its own, which proves no mute

  coordinator.suspendForOwnershipLoss();
  EXPECT_TRUE(coordinator.actualSpeechOutputActive());
  ASSERT_EQ(harness.player.stops, 2);
  harness.player.answerStop(false);
  EXPECT_TRUE(coordinator.actualSpeechOutputActive());

  coordinator.suspendForOwnershipLoss();
  EXPECT_EQ(harness.player.stops, 2) << "a second loss in a row changes nothing";
  EXPECT_TRUE(coordinator.actualSpeechOutputActive());
  coordinator.resumeAfterOwnershipRegained();
  coordinator.enqueueInternal(trackedAnnouncement("n"));
  EXPECT_FALSE(coordinator.active()) << "nothing new starts over audio that may still be heard";

  // A proven stop ends the speaking state.
  coordinator.suspendForOwnershipLoss();
  ASSERT_EQ(harness.player.stops, 3);
  harness.player.answerStop(true);
  EXPECT_FALSE(coordinator.actualSpeechOutputActive());
}

}  // namespace
}  // namespace roridud
