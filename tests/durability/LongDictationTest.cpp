// Long dictation end to end under the manual clock: 300-second checkpoints committed on the stream, their
// transcripts booked in order, the whole text assembled once and written through the durable bracket.

#include <gtest/gtest.h>

#include <functional>

#include "DictationDurabilityHarness.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SystemCalls.hpp"
#include "durability/DictationWavContainer.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;
using testing::speechPCM;

const TurnReference firstTurn{*Uuid::parse("11111111-1111-4111-8111-111111111111"), 1, TurnMode::dictate};

// A fresh harness whose dictation has its first 300-second segment kept and committed, the bracket's preparation
// of each write recorded.
struct KeptSegmentDictation {
  KeptSegmentDictation() {
    harness.recovery.configureDictationRecovery(slots);
    harness.unified.onStart = [this](const TurnFinalResult& result) {
      preparations.push_back(
          harness.recovery.prepareDurableDictationTextDelivery(result, VoiceTurnWriteMutationSource::fidelityArtifact));
    };
    harness.host.startDictation(firstTurn);
    harness.host.capture(speechPCM(300, 1));
    harness.advance(std::chrono::seconds(300));
  }
  testing::MemorySlotPersistence slots;
  testing::DurabilityHarness harness;
  std::vector<DurableDeliveryPreparation> preparations;
};

class LongDictationTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.recovery.configureDictationRecovery(slots); }

  // Records the capture for `seconds` of virtual time, then lets the capture limit fire.
  void speak(double seconds, std::uint8_t seed) {
    harness.host.capture(speechPCM(seconds, seed));
    harness.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  // The projection of an accepted dictation: the bracket around the one write into the target.
  void writeThroughBracket() {
    harness.unified.onStart = [this](const TurnFinalResult& result) {
      ASSERT_TRUE(harness.recovery.prepareDurableDictationTextDelivery(result, VoiceTurnWriteMutationSource::fidelityArtifact));
      auto* queue = harness.recovery.dictationRecovery();
      {
        std::lock_guard guard(queue->lock());
        const auto intent = queue->deliveryIntentUnlocked();
        ASSERT_TRUE(intent.has_value()) << "the intent is sealed before the write";
        EXPECT_EQ(intent->state, DictationExternalDeliveryIntentState::prepared);
        EXPECT_EQ(intent->dictationTextPayload->exactText, result.finalText);
      }
      written.push_back(result.finalText);
      EXPECT_TRUE(harness.recovery.clearDurableDictationRecoveryAfterExternalDelivery());
    };
  }

  testing::MemorySlotPersistence slots;
  DurabilityHarness harness;
  std::vector<std::string> written;
};

TEST_F(LongDictationTest, TenMinutesAcrossTwoCheckpointsAreAssembledInOrderAndWrittenOnce) {
  writeThroughBracket();
  auto& host = harness.host;
  host.startDictation(firstTurn);

  speak(300, 1);  // the capture limit cuts the first segment
  ASSERT_TRUE(host.pending.has_value());
  ASSERT_TRUE(host.pending->recoverySegmentID.has_value());
  EXPECT_EQ(host.pending->audio.size(), 14'400'000u);
  const json::Value& commit = host.streamMessages.back();
  EXPECT_EQ(commit["type"], "turn.commit");
  EXPECT_EQ(commit["turn_id"], firstTurn.idString());
  EXPECT_EQ(commit["sha256"], hex::encode(crypto::sha256(host.pending->audio.view())));
  EXPECT_EQ(host.fallbackWaits.back(), std::chrono::seconds(62));
  EXPECT_EQ(host.lastState().detail, "已安全保留 1 段 · 继续说，松开 右 Ctrl 结束");
  EXPECT_TRUE(harness.recovery.dictationContinuationArmed);

  harness.delivery.deliverDictation(finalSaying(firstTurn, "第一段。", "第一段"));
  EXPECT_FALSE(harness.recovery.dictationContinuationArmed);
  EXPECT_TRUE(harness.logged("checkpoint 段转写完成（累计 1 段），录音继续"));
  const TurnReference secondTurn = host.ledger.current()->turn;
  EXPECT_NE(secondTurn, firstTurn);
  EXPECT_EQ(host.dictateStarts, 1);

  speak(300, 2);
  // The second segment said only a filler: its raw text counts, its final text is empty and is skipped.
  harness.delivery.deliverDictation(finalSaying(secondTurn, "", "嗯", "final-2"));
  const TurnReference tailTurn = host.ledger.current()->turn;

  // The user ends the dictation; the last turn carries the final tail.
  host.capture(speechPCM(2, 3));
  host.capturing = false;
  auto rest = host.finishCapturedAudio();
  const auto tail = harness.recovery.appendFinalTail(rest->pcm16, 5, VoiceTurnCommitLane::dictation);
  ASSERT_TRUE(tail.has_value());
  host.pending = PendingDictation{rest->pcm16, "Editor", tailTurn, 5, VoiceTurnCommitLane::dictation, false, tail->id};
  ASSERT_TRUE(harness.recovery.dictationRecovery()->claimExternalAttempt(tail->id));
  harness.delivery.deliverDictation(finalSaying(tailTurn, "结尾。", "结尾", "final-3"));

  ASSERT_EQ(harness.unified.started.size(), 1u);
  const TurnFinalResult& whole = harness.unified.started.front();
  EXPECT_EQ(whole.finalText, "第一段。\n\n结尾。");
  EXPECT_EQ(whole.rawText, "第一段\n嗯\n结尾");
  EXPECT_EQ(whole.turnID, tailTurn.id) << "the last turn's accepted identity is reused";
  EXPECT_EQ(whole.resultID, "final-3");
  EXPECT_EQ(written, std::vector<std::string>{"第一段。\n\n结尾。"});
  EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  // The gesture's write authority names the turn that writes, and the assembly is told as the live merge's is.
  EXPECT_EQ(host.authorityCarriedTo, std::vector<TurnReference>{tailTurn});
  using Told = std::pair<std::string, std::size_t>;
  EXPECT_EQ(harness.assembled, std::vector<Told>{Told("第一段。\n\n结尾。", 2)});
  EXPECT_TRUE(harness.logged("长听写组装：3 段 → 9 字"));

  // Nothing is handed over a second time.
  harness.recovery.maybeDeliverDurableDictationAssembly();
  harness.advance(std::chrono::seconds(60));
  EXPECT_EQ(harness.unified.started.size(), 1u);
}

TEST_F(LongDictationTest, AShortDictationIsBracketedByAFreshCompleteSession) {
  writeThroughBracket();
  harness.host.startDictation(firstTurn);
  harness.host.pending = PendingDictation{speechPCM(3, 1), "Editor", firstTurn, 1, VoiceTurnCommitLane::dictation, false, std::nullopt};
  harness.delivery.deliverDictation(finalSaying(firstTurn, "你好", "你好"));
  EXPECT_EQ(written, std::vector<std::string>{"你好"});
  EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  // A duplicate of the same final is refused by the ledger and changes nothing.
  harness.delivery.deliverDictation(finalSaying(firstTurn, "你好", "你好"));
  EXPECT_TRUE(harness.logged("忽略重复、迟到或非 authoritative 转写结果"));
  EXPECT_EQ(written.size(), 1u);
}

TEST_F(LongDictationTest, CheckpointTriggersWithinThreeSecondsCountOnce) {
  auto& host = harness.host;
  host.startDictation(firstTurn);
  host.capture(speechPCM(100, 1));
  host.connected = true;
  harness.recovery.checkpointDictationSegment();
  EXPECT_EQ(host.fallbackWaits.back(), std::chrono::seconds(42)) << "the wait of a 100-second segment";
  host.capture(speechPCM(1, 2));
  harness.advance(std::chrono::seconds(2));
  harness.recovery.checkpointDictationSegment();
  EXPECT_EQ(harness.recovery.dictationRecovery()->orderedSegmentsUnlocked().size(), 1u);
  harness.advance(std::chrono::seconds(1));
  harness.recovery.checkpointDictationSegment();  // the first turn is still awaited: queued, not committed
  EXPECT_EQ(harness.recovery.dictationRecovery()->orderedSegmentsUnlocked().size(), 2u);
  EXPECT_EQ(host.lastState().detail, "网络较慢，音频已在本机安全排队 · 继续说");
}

TEST_F(LongDictationTest, WithoutAConnectedStreamTheSegmentGoesToTheUploadAtOnce) {
  harness.host.startDictation(firstTurn);
  harness.host.connected = false;
  speak(300, 1);
  EXPECT_EQ(harness.host.httpFallbacks, 1);
  EXPECT_TRUE(harness.host.fallbackWaits.empty());
}

TEST_F(LongDictationTest, ASegmentNeverOvertakesAnUnfinishedEarlierOne) {
  auto& host = harness.host;
  harness.scripted.isConfigured = false;  // the gateway stays away: the first segment cannot be recovered yet
  host.startDictation(firstTurn);
  speak(300, 1);
  harness.advance(std::chrono::seconds(62));  // no final on the stream: the upload is tried, and fails
  ASSERT_EQ(host.httpFallbacks, 1);
  harness.delivery.wholeUtteranceUploadFailed(firstTurn, "timed out");
  EXPECT_EQ(host.lastState().detail, "网络中断，音频已安全排队重试 · 录音继续");
  const TurnReference secondTurn = host.ledger.current()->turn;
  ASSERT_NE(secondTurn, firstTurn);

  speak(238, 2);  // the capture limit of the first window falls due
  const json::Value& cancel = host.streamMessages.back();
  EXPECT_EQ(cancel["type"], "turn.cancel");
  EXPECT_EQ(cancel["turn_id"], secondTurn.idString());
  EXPECT_FALSE(host.pending.has_value());
  EXPECT_NE(host.ledger.current()->turn, secondTurn) << "the next turn begins at once";
  EXPECT_TRUE(harness.logged("听写 checkpoint 第 2 段进入顺序恢复队列；录音继续"));
  EXPECT_EQ(host.lastState().detail, "网络较慢，2 段已安全排队 · 继续说");
  const auto segments = harness.recovery.dictationRecovery()->orderedSegmentsUnlocked();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].attemptCount, 1);
  EXPECT_EQ(segments[1].attemptCount, 0);
}

// A checkpoint that meets a full disk keeps what was said: the recording stops (and the tap the user still means
// to end it with starts nothing), the live turn transcribes the segment from memory, and its text is delivered
// whole, merged after the segments the queue already held, or kept on the slip while an earlier one is still
// untranscribed; the status claims no kept segment that is not.
TEST_F(LongDictationTest, ACheckpointOnAFullDiskEndsTheDictationAndKeepsWhatWasSaidFromMemory) {
  enum class Earlier { none, transcribed, untranscribed };
  struct Case {
    const char* name;
    Earlier earlier;  // what the queue held from before the disk filled
    const char* status;
    const char* text;  // delivered, or on the slip when an earlier segment is untranscribed
  };
  const char* kept = "长听写恢复队列已满或不可用；已停止录音，旧段仍安全保留；本段音频在内存中转写，完成后照常交付";
  const Case cases[] = {
      {"first segment", Earlier::none,
       "长听写恢复队列已满或不可用；已停止录音；本段音频在内存中转写，完成后照常交付", "第二段。"},
      {"after a transcribed one", Earlier::transcribed, kept, "第一段。\n\n第二段。"},
      {"after an untranscribed one", Earlier::untranscribed, kept, "第二段。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemorySlotPersistence slots;
    testing::DurabilityHarness harness;
    harness.recovery.configureDictationRecovery(slots);
    harness.scripted.isConfigured = c.earlier != Earlier::untranscribed;
    auto& host = harness.host;
    host.latched = true;
    std::vector<DurableDeliveryPreparation> preparations;
    harness.unified.onStart = [&](const TurnFinalResult& result) {
      preparations.push_back(harness.recovery.prepareDurableDictationTextDelivery(
          result, VoiceTurnWriteMutationSource::fidelityArtifact));
    };
    host.startDictation(firstTurn);
    const auto say = [&](double seconds, std::uint8_t seed) {
      host.capture(speechPCM(seconds, seed));
      harness.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    };
    double secondSegment = 300;
    if (c.earlier == Earlier::transcribed) {
      say(300, 1);
      harness.delivery.deliverDictation(finalSaying(firstTurn, "第一段。", "第一段"));
    } else if (c.earlier == Earlier::untranscribed) {
      say(300, 1);
      harness.advance(std::chrono::seconds(62));
      harness.delivery.wholeUtteranceUploadFailed(firstTurn, "timed out");
      secondSegment = 238;
    }
    const TurnReference turn = host.ledger.current()->turn;

    slots.failWrites(1'000);  // the disk is full from here on
    say(secondSegment, 2);
    EXPECT_FALSE(host.capturing) << "the recording stops";
    EXPECT_TRUE(host.awaitingAfterStop) << "the session awaits the transcript";
    EXPECT_EQ(host.stopAcknowledgements, 1) << "the latched tap meant to end it starts nothing";
    EXPECT_TRUE(host.abortedTurns.empty());
    EXPECT_EQ(host.failedSessionEffects, 0);
    EXPECT_EQ(host.lastState().state, DictationStatusState::processing);
    EXPECT_EQ(host.lastState().detail, c.status);
    ASSERT_TRUE(host.pending.has_value());
    EXPECT_EQ(host.pending->turn, turn);
    EXPECT_TRUE(host.pending->audio.copy() == speechPCM(secondSegment, 2)) << "the segment's audio stays in memory";
    EXPECT_FALSE(host.pending->recoverySegmentID.has_value());
    const json::Value& commit = host.streamMessages.back();
    EXPECT_EQ(commit["type"], "turn.commit");
    EXPECT_EQ(commit["turn_id"], turn.idString());
    EXPECT_EQ(commit["sha256"], hex::encode(crypto::sha256(host.pending->audio.view())));

    harness.delivery.deliverDictation(finalSaying(turn, "第二段。", "第二段", "final-2"));
    if (c.earlier == Earlier::untranscribed) {
      EXPECT_TRUE(harness.unified.started.empty()) << "a part of the dictation is not written as the whole";
      ASSERT_EQ(harness.projection.slips.size(), 1u);
      EXPECT_EQ(harness.projection.slips.front().text, c.text);
      continue;
    }
    ASSERT_EQ(harness.unified.started.size(), 1u);
    EXPECT_EQ(harness.unified.started.front().finalText, c.text);
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(preparations.front().refusal, DurableDeliveryPreparation::Refusal::storageUnavailable)
        << "nothing durable could replay the text, so it is written once";
    EXPECT_TRUE(harness.projection.slips.empty());
  }
}

// The disk fills while the previous segment still awaits its transcript: the new segment cannot be queued and no
// emergency file can hold it either. Its audio stays in memory, the recording stops, and once the previous
// transcript is in (kept in memory too, since the queue cannot mark it) the held segment is transcribed and the
// whole dictation is written once, in order.
TEST_F(LongDictationTest, ASegmentCutOnAFullDiskWhileTheOneBeforeIsTranscribedIsHeldInMemoryAndDeliveredInOrder) {
  auto& host = harness.host;
  host.latched = true;
  std::vector<DurableDeliveryPreparation> preparations;
  harness.unified.onStart = [&](const TurnFinalResult& result) {
    preparations.push_back(
        harness.recovery.prepareDurableDictationTextDelivery(result, VoiceTurnWriteMutationSource::fidelityArtifact));
  };
  host.startDictation(firstTurn);
  speak(300, 1);  // kept and committed; its transcript is awaited
  ASSERT_TRUE(harness.recovery.dictationContinuationArmed);
  const TurnReference firstSegmentTurn = host.pending->turn;

  slots.failWrites(1'000);
  SystemCalls full = realSystemCalls();
  full.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  ScopedSystemCalls noSpace(full);
  speak(300, 2);  // the capture limit cuts the second segment on the full disk
  EXPECT_FALSE(host.capturing) << "the recording stops";
  EXPECT_EQ(host.stopAcknowledgements, 1);
  EXPECT_TRUE(host.abortedTurns.empty());
  EXPECT_EQ(host.lastState().state, DictationStatusState::processing);
  EXPECT_EQ(host.lastState().detail,
            "长离线恢复队列已满；已停止录音，旧段仍安全保留；本段音频在内存中等待转写，完成后照常交付；紧急落盘也失败，"
            "本段音频只在内存中，请勿退出应用");
  ASSERT_TRUE(host.pending.has_value());
  EXPECT_EQ(host.pending->turn, firstSegmentTurn) << "the previous segment's transcript is still awaited";

  harness.delivery.deliverDictation(finalSaying(firstSegmentTurn, "第一段。", "第一段"));
  ASSERT_TRUE(host.pending.has_value()) << "the held segment is transcribed next";
  const TurnReference heldTurn = host.pending->turn;
  EXPECT_NE(heldTurn, firstSegmentTurn);
  EXPECT_TRUE(host.pending->audio.copy() == speechPCM(300, 2)) << "the held audio is the whole segment";
  EXPECT_TRUE(host.pending->fallbackStarted) << "uploaded whole, the stream having ended with the recording";
  EXPECT_EQ(host.authorityCarriedTo.back(), heldTurn);
  EXPECT_TRUE(harness.unified.started.empty());

  harness.delivery.deliverDictation(finalSaying(heldTurn, "第二段。", "第二段", "final-2"));
  ASSERT_EQ(harness.unified.started.size(), 1u);
  EXPECT_EQ(harness.unified.started.front().finalText, "第一段。\n\n第二段。");
  ASSERT_EQ(preparations.size(), 1u);
  EXPECT_EQ(preparations.front().refusal, DurableDeliveryPreparation::Refusal::storageUnavailable);
  EXPECT_TRUE(harness.projection.slips.empty());
}

// The same, but the previous segment's upload fails too: its audio stays in the queue, and the held segment is
// still transcribed and kept on the slip, not written as if it were the whole dictation.
TEST_F(LongDictationTest, AHeldSegmentWhosePredecessorCannotBeTranscribedIsStillTranscribedAndKeptOnTheSlip) {
  auto& host = harness.host;
  host.startDictation(firstTurn);
  speak(300, 1);
  const TurnReference firstSegmentTurn = host.pending->turn;
  slots.failWrites(1'000);
  speak(300, 2);
  ASSERT_FALSE(host.capturing);
  harness.advance(std::chrono::seconds(62));  // no final on the stream: the previous segment is uploaded whole
  ASSERT_TRUE(host.pending->fallbackStarted);
  harness.delivery.wholeUtteranceUploadFailed(firstSegmentTurn, "timed out");
  ASSERT_TRUE(host.pending.has_value()) << "the held segment is transcribed next";
  EXPECT_TRUE(host.pending->audio.copy() == speechPCM(300, 2));
  harness.delivery.deliverDictation(finalSaying(host.pending->turn, "第二段。", "第二段", "final-2"));
  EXPECT_TRUE(harness.unified.started.empty());
  ASSERT_EQ(harness.projection.slips.size(), 1u);
  EXPECT_EQ(harness.projection.slips.front().text, "第二段。");
  EXPECT_EQ(harness.recovery.dictationRecovery()->checkpointCount(), 1u) << "the first segment's audio stays queued";
}

// The user ends a long dictation on a full disk: its final tail cannot be queued. The tail is transcribed from
// memory, by the last live turn or, while the kept segment's transcript is still awaited, after it, and the whole
// dictation (kept segment and tail) is written once, in order.
TEST_F(LongDictationTest, AFinalTailTheFullDiskRefusesIsTranscribedFromMemoryAndTheWholeDictationWrittenOnce) {
  for (const bool firstTranscribed : {true, false}) {
    SCOPED_TRACE(firstTranscribed ? "kept segment transcribed" : "kept segment still transcribed");
    KeptSegmentDictation dictation;
    auto& [slots, harness, preparations] = dictation;
    auto& host = harness.host;
    if (firstTranscribed) harness.delivery.deliverDictation(finalSaying(firstTurn, "第一段。", "第一段"));
    const TurnReference tailTurn = host.ledger.current()->turn;

    slots.failWrites(1'000);
    SystemCalls full = realSystemCalls();
    full.write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    ScopedSystemCalls noSpace(full);
    host.capture(speechPCM(20, 2));
    host.capturing = false;
    auto rest = host.finishCapturedAudio();
    EXPECT_FALSE(harness.recovery.appendFinalTail(rest->pcm16, 5, VoiceTurnCommitLane::dictation).has_value());
    EXPECT_TRUE(harness.recovery.finalTailHeldInMemory()) << "the tail is kept, not failed";
    EXPECT_TRUE(host.abortedTurns.empty());
    EXPECT_NE(host.lastState().state, DictationStatusState::error);
    if (firstTranscribed) {
      // What the controller does next: the live turn commits the tail.
      host.pending = PendingDictation{rest->pcm16, "Editor", tailTurn, 5, VoiceTurnCommitLane::dictation, false,
                                      std::nullopt};
      harness.delivery.deliverDictation(finalSaying(tailTurn, "结尾。", "结尾", "final-3"));
    } else {
      harness.delivery.deliverDictation(finalSaying(firstTurn, "第一段。", "第一段"));
      ASSERT_TRUE(host.pending.has_value()) << "the held tail is transcribed next";
      EXPECT_TRUE(host.pending->audio.copy() == speechPCM(20, 2));
      harness.delivery.deliverDictation(finalSaying(host.pending->turn, "结尾。", "结尾", "final-3"));
    }
    ASSERT_EQ(harness.unified.started.size(), 1u);
    EXPECT_EQ(harness.unified.started.front().finalText, "第一段。\n\n结尾。");
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(preparations.front().refusal, DurableDeliveryPreparation::Refusal::storageUnavailable)
        << "nothing queued could replay the tail, so it is written once";
    EXPECT_FALSE(host.authorityCarriedTo.empty());
    EXPECT_TRUE(harness.projection.slips.empty());
  }
}

// The segment held in memory cannot be transcribed either (the upload fails as well as the disk): the words already
// transcribed are kept on the result slip, and the status says the last segment's audio was not transcribed.
TEST_F(LongDictationTest, AMemoryHeldSegmentWhoseUploadFailsKeepsTheTranscribedWordsAndSaysWhatIsLost) {
  struct Case {
    const char* name;
    bool earlierTranscribed;
  };
  for (const Case& c : {Case{"first segment", false}, Case{"after a transcribed one", true}}) {
    SCOPED_TRACE(c.name);
    testing::MemorySlotPersistence slots;
    testing::DurabilityHarness harness;
    harness.recovery.configureDictationRecovery(slots);
    auto& host = harness.host;
    host.startDictation(firstTurn);
    if (c.earlierTranscribed) {
      host.capture(speechPCM(300, 1));
      harness.advance(std::chrono::seconds(300));
      harness.delivery.deliverDictation(finalSaying(firstTurn, "第一段。", "第一段"));
    }
    slots.failWrites(1'000);
    host.capture(speechPCM(300, 2));
    harness.advance(std::chrono::seconds(300));
    ASSERT_TRUE(host.pending.has_value());
    const TurnReference heldTurn = host.pending->turn;
    harness.advance(std::chrono::seconds(62));  // the stream's final never comes: the whole upload starts
    ASSERT_TRUE(host.pending->fallbackStarted);
    harness.delivery.wholeUtteranceUploadFailed(heldTurn, "timed out");
    EXPECT_TRUE(harness.unified.started.empty());
    if (c.earlierTranscribed) {
      ASSERT_EQ(harness.projection.slips.size(), 1u);
      EXPECT_EQ(harness.projection.slips.front().text, "第一段。");
      EXPECT_EQ(harness.projection.slips.front().detail,
                "长听写最后一段转写失败：timed out；该段音频未能转写也未保留，已转写的文字保留在结果条");
    } else {
      EXPECT_TRUE(harness.projection.slips.empty());
      EXPECT_EQ(host.lastState().state, DictationStatusState::error);
      EXPECT_EQ(host.lastState().detail, "转写失败：timed out；本段音频只在内存中，未能转写，未保留");
      EXPECT_EQ(host.abortedTurns, std::vector<TurnReference>{heldTurn});
    }
  }
}

// What a full disk left in memory is what the user said, as private as the queue: the purge at secure input, the
// discard of the turn's delivery and the clean-up at a fresh gesture drop the held segment with the rest, whether
// or not the disk takes the purge of the queue, and the transcription that would have followed the previous
// segment's finds nothing to transcribe.
TEST_F(LongDictationTest, APurgeOrADiscardDropsTheSegmentTheFullDiskLeftInMemory) {
  struct Case {
    const char* name;
    std::function<bool(DictationRecoveryCoordinator&)> drop;
  };
  const Case cases[] = {
      {"the secure-input purge",
       [](DictationRecoveryCoordinator& recovery) { return recovery.purgeDurableDictationRecoveryForSecureInput(); }},
      {"the discard of the turn's delivery",
       [](DictationRecoveryCoordinator& recovery) {
         return recovery.discardDurableDeliveryAfterCurrentTurn("privacy_permit_revoked");
       }},
      {"the clean-up at a fresh gesture",
       [](DictationRecoveryCoordinator& recovery) { return recovery.discardPreviousTurnArtifacts("fresh_fn"); }},
  };
  for (const Case& c : cases) {
    for (const bool diskStillFull : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (diskStillFull ? ", the disk still full" : ", space back"));
      testing::MemorySlotPersistence slots;
      testing::DurabilityHarness harness;
      harness.recovery.configureDictationRecovery(slots);
      auto& host = harness.host;
      host.startDictation(firstTurn);
      host.capture(speechPCM(300, 1));
      harness.advance(std::chrono::seconds(300));
      const TurnReference firstSegmentTurn = host.pending->turn;
      slots.failWrites(1'000);
      host.capture(speechPCM(300, 2));
      harness.advance(std::chrono::seconds(300));
      ASSERT_TRUE(harness.recovery.holdsSegmentInMemory());
      const int fallbacks = host.httpFallbacks;

      if (!diskStillFull) slots.failWrites(0);
      EXPECT_EQ(c.drop(harness.recovery), !diskStillFull);
      EXPECT_FALSE(harness.recovery.holdsSegmentInMemory());
      harness.recovery.transcribeHeldSegment();
      EXPECT_EQ(host.httpFallbacks, fallbacks) << "nothing is uploaded";
      ASSERT_TRUE(host.pending.has_value());
      EXPECT_EQ(host.pending->turn, firstSegmentTurn) << "no turn starts for the dropped segment";
      EXPECT_TRUE(harness.unified.started.empty());
      EXPECT_TRUE(harness.projection.slips.empty());
    }
  }
}

// Last words of a misfire's length (the controller hands the tail over empty) after a kept segment still being
// transcribed end the dictation; they are no reason to fail it or to hold it for review. Queued, the empty tail
// brings no provenance of its own to the assembly. Kept out of the queue by a full disk, the kept segment's
// transcript closes the dictation and it is written once; when that segment's upload fails instead, the queue that
// takes the failure takes the dictation's end too and recovery delivers it; on a disk still full the failure is said.
TEST_F(LongDictationTest, AMisfireShortTailAfterAKeptSegmentStillEndsTheDictationWithIt) {
  enum class Kept { transcribedLive, uploadFailsWithSpaceBack, uploadFailsOnTheFullDisk };
  struct Case {
    const char* name;
    bool diskFull;
    Kept kept;
    std::optional<DurableDeliveryPreparation::Refusal> refusal;  // of the write's bracket
  };
  const Case cases[] = {
      {"queued, the segment transcribed live", false, Kept::transcribedLive, std::nullopt},
      {"on a full disk, the segment transcribed live", true, Kept::transcribedLive,
       DurableDeliveryPreparation::Refusal::storageUnavailable},
      {"on a full disk, the segment's upload failing once space is back", true, Kept::uploadFailsWithSpaceBack,
       std::nullopt},
      {"on a full disk, the segment's upload failing on it", true, Kept::uploadFailsOnTheFullDisk, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptSegmentDictation dictation;
    auto& [slots, harness, preparations] = dictation;
    auto& host = harness.host;
    ASSERT_TRUE(harness.recovery.dictationContinuationArmed);
    const TurnReference keptTurn = host.pending->turn;

    if (c.diskFull) slots.failWrites(1'000);
    host.capturing = false;
    EXPECT_EQ(harness.recovery.appendFinalTail({}, 5, VoiceTurnCommitLane::dictation).has_value(), !c.diskFull);
    EXPECT_EQ(harness.recovery.finalTailHeldInMemory(), c.diskFull) << "the dictation's end is kept, not failed";
    EXPECT_TRUE(host.abortedTurns.empty());
    EXPECT_NE(host.lastState().state, DictationStatusState::error);

    if (c.kept == Kept::transcribedLive) {
      harness.delivery.deliverDictation(finalSaying(keptTurn, "第一段。", "第一段"));
      EXPECT_EQ(host.httpFallbacks, 0) << "nothing is left to transcribe";
    } else {
      harness.advance(std::chrono::seconds(62));  // no final on the stream: the kept segment is uploaded whole
      ASSERT_TRUE(host.pending->fallbackStarted);
      if (c.kept == Kept::uploadFailsWithSpaceBack) slots.failWrites(0);
      harness.scripted.answers = {finalSaying(keptTurn, "第一段。", "第一段")};
      harness.delivery.wholeUtteranceUploadFailed(keptTurn, "timed out");
      if (c.kept == Kept::uploadFailsOnTheFullDisk) {
        EXPECT_EQ(host.lastState().state, DictationStatusState::error);
        EXPECT_EQ(host.abortedTurns, std::vector<TurnReference>{keptTurn});
        EXPECT_TRUE(harness.unified.started.empty());
        continue;
      }
      EXPECT_TRUE(harness.recovery.dictationRecovery()->finalRequested()) << "the queue holds the dictation's end";
      EXPECT_EQ(host.lastState().detail, "长听写网络失败，正在有界退避重试（音频已保留）");
      harness.advance(std::chrono::minutes(10));  // recovery uploads the kept segment again
      EXPECT_EQ(harness.scripted.uploads.size(), 1u);
    }
    EXPECT_TRUE(harness.projection.slips.empty()) << "nothing is held for review";
    ASSERT_EQ(harness.unified.started.size(), 1u);
    EXPECT_EQ(harness.unified.started.front().finalText, "第一段。");
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(preparations.front().refusal, c.refusal)
        << "bracketed when the queue holds the whole dictation, else written once";
    EXPECT_TRUE(host.abortedTurns.empty());
  }
}

TEST(DictationWavContainer, HeaderCountsTheBodyLittleEndian) {
  const Bytes wav = dictationWav(speechPCM(10, 1));
  ASSERT_EQ(wav.size(), 480'044u);
  EXPECT_EQ(toString(ByteView(wav).first(4)), "RIFF");
  EXPECT_EQ(wav[4] | wav[5] << 8 | wav[6] << 16 | wav[7] << 24, 480'036);
  EXPECT_EQ(toString(ByteView(wav).subspan(8, 8)), "WAVEfmt ");
  EXPECT_EQ(wav[24] | wav[25] << 8 | wav[26] << 16, 24'000);
  EXPECT_EQ(toString(ByteView(wav).subspan(36, 4)), "data");
  EXPECT_EQ(wav[40] | wav[41] << 8 | wav[42] << 16 | wav[43] << 24, 480'000);
}

TEST(DictationSegmentMerge, TextsJoinInOrderAndProvenanceIsTheWeakest) {
  const auto part = [](std::string finalText, std::string rawText, std::optional<AgentLoopTranscriptSource> source,
                       std::optional<double> confidence) {
    TurnFinalResult result = finalSaying(firstTurn, std::move(finalText), std::move(rawText));
    result.transcriptSource = source;
    result.transcriptConfidence = confidence;
    return result;
  };
  using Source = AgentLoopTranscriptSource;
  struct Case {
    const char* name;
    std::vector<TurnFinalResult> segments;
    TurnFinalResult tail;
    std::string finalText;
    std::string rawText;
    std::optional<Source> source;
    std::optional<double> confidence;
  };
  const std::vector<Case> cases = {
      {"empty final skipped",
       {part("a", "ra", Source::challenger, 0.9), part("", "rb", Source::challenger, 0.8),
        part("c", "", Source::challenger, 0.9)},
       part("t", "rt", Source::challenger, 0.9),
       "a\n\nc\n\nt",
       "ra\nrb\nrt",
       Source::challenger,
       0.8},
      {"one streaming wins", {part("a", "a", Source::challenger, 0.9)}, part("t", "t", Source::streaming, 0.7), "a\n\nt",
       "a\nt", Source::streaming, 0.7},
      {"a missing source or confidence gives none", {part("a", "a", std::nullopt, 0.9)}, part("t", "t", Source::streaming, std::nullopt),
       "a\n\nt", "a\nt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = DictationRecoveryCoordinator::mergeDictationSegments(c.segments, c.tail);
    EXPECT_EQ(merged.finalText, c.finalText);
    EXPECT_EQ(merged.rawText, c.rawText);
    EXPECT_EQ(merged.transcriptSource, c.source);
    EXPECT_EQ(merged.transcriptConfidence, c.confidence);
    EXPECT_EQ(merged.resultID, c.tail.resultID);
    EXPECT_FALSE(merged.transcriptReview.has_value());
  }
}

}  // namespace
}  // namespace roridud
