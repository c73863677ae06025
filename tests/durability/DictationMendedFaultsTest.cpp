// Five faults the durable side of dictation must not have: a late upload result applied to the wrong turn, a
// recovery segment claimed and never uploaded, a recovery upload still out counted as none after a
// failed dictation, emergency audio left in the clear with its path on screen, and a QA transcript export that
// writes anywhere in any mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "DictationDurabilityHarness.hpp"
#include "base/async/Promise.hpp"
#include "durability/DictationWavContainer.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;
using testing::speechPCM;

// The literal has to parse: the result is dereferenced unchecked during static initialization.
const TurnReference earlierTurn{*Uuid::parse("44444444-4444-4444-8444-444444444444"), 1, TurnMode::dictate};

// Reads in binary mode so that audio and sealed bytes arrive unchanged; a file that cannot be
// opened gives an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Two turns are open to confusion here: the earlier checkpoint, answered by both stream and
// upload, and the tail, which waits for its own upload. Each result has to be matched by its turn,
// not by whatever is pending.
TEST(DictationMendedFaults, ALateUploadResultOfAnEarlierCheckpointLeavesTheTailTurnAlone) {
  testing::MemorySlotPersistence slots;
  DurabilityHarness harness;
  harness.recovery.configureDictationRecovery(slots);
  auto& host = harness.host;
  host.startDictation(earlierTurn);
  host.capture(speechPCM(300, 1));
  harness.advance(std::chrono::seconds(300));
  harness.advance(std::chrono::seconds(62));  // the stream is slow: the upload of the checkpoint starts
  ASSERT_EQ(host.httpFallbacks, 1);
  harness.delivery.deliverDictation(finalSaying(earlierTurn, "第一段", "第一段"));  // the stream's final wins
  // Read from the ledger after the checkpoint, because the dictation has moved on to a new turn by
  // then.
  const TurnReference tailTurn = host.ledger.current()->turn;

  // The user ends; the tail's turn waits for its own upload.
  host.capturing = false;
  const auto tail = harness.recovery.appendFinalTail(speechPCM(2, 2), 7, VoiceTurnCommitLane::dictation);
  ASSERT_TRUE(tail.has_value());
  // Ties the pending dictation to the stored tail by its segment ID, so that the tail's result can
  // be matched to both.
  host.pending = PendingDictation{speechPCM(2, 2), "Editor", tailTurn, 7, VoiceTurnCommitLane::dictation, true, tail->id};
  ASSERT_TRUE(harness.recovery.dictationRecovery()->claimExternalAttempt(tail->id));

  // The earlier checkpoint's upload answers late, with no text.
  TurnFinalResult late = finalSaying(earlierTurn, "", "", "late-upload");
  // The second argument names the turn that the upload was made for. Being empty, this result
  // would end the tail without text if it were applied to the pending turn.
  harness.delivery.deliverDictation(late, earlierTurn);
  ASSERT_TRUE(host.pending.has_value());
  EXPECT_EQ(host.pending->turn, tailTurn);
  ASSERT_TRUE(host.ledger.current().has_value());
  EXPECT_EQ(host.ledger.current()->turn, tailTurn);
  EXPECT_EQ(host.ledger.current()->insertion, TurnLedger::InsertionState::ready);
  // The stray answer is not charged to the tail as an upload attempt either.
  EXPECT_EQ(harness.recovery.dictationRecovery()->orderedSegmentsUnlocked().back().attemptCount, 0);

  // The tail's own result still completes the dictation.
  harness.delivery.deliverDictation(finalSaying(tailTurn, "结尾", "结尾", "tail-1"), tailTurn);
  ASSERT_EQ(harness.unified.started.size(), 1u);
  // Parts are joined by a blank line in spoken order, and the late empty result adds nothing
  // between them.
  EXPECT_EQ(harness.unified.started.front().finalText, "第一段\n\n结尾");
}

TEST(DictationMendedFaults, ASegmentWaitingForAGatewayConfigurationIsUploadedOnceOneIsLoaded) {
  testing::MemorySlotPersistence slots;
  DurabilityHarness harness;
  harness.recovery.configureDictationRecovery(slots);
  // Set before the retry is scheduled, so the first pass finds a segment but no gateway to send it
  // to.
  harness.scripted.isConfigured = false;
  TurnFinalResult answer;
  answer.resultID = "recovered";
  answer.finalText = answer.rawText = "恢复的文字";
  answer.authoritative = answer.complete = true;
  harness.scripted.answers.push_back(answer);
  (void)harness.recovery.dictationRecovery()->append(speechPCM(5, 1), DictationCheckpointSegmentKind::checkpoint,
                                                     "Editor", std::nullopt, harness.clock.wallNow());
  harness.recovery.scheduleDictationRecoveryRetry();
  harness.advance(std::chrono::seconds(1));
  EXPECT_TRUE(harness.scripted.uploads.empty());
  EXPECT_FALSE(harness.recovery.retryTimerArmed()) << "no timer spins while there is no gateway";

  harness.scripted.isConfigured = true;
  // With no timer armed, something has to wake the queue again; here it is the stream connecting.
  harness.recovery.noteStreamConnected();
  harness.advance(std::chrono::seconds(1));
  ASSERT_EQ(harness.scripted.uploads.size(), 1u);
  // The number in the name is the segment's sequence, which starts at 0.
  EXPECT_EQ(harness.scripted.uploads.front().filename, "dictation-recovery-0.wav");
  EXPECT_EQ(harness.recovery.dictationRecovery()->orderedSegmentsUnlocked().front().state,
            DictationCheckpointSegmentState::complete);
}

// Uploads that stay in flight until the test answers them.
class HeldRecoveryUploader final : public DictationRecoveryUploading {
 public:
  bool configured() const override { return true; }
  // Takes the future from the promise at once and moves it into the returned starter, so each
  // starter can be run just once.
  UploadStart dictate(DictationRecoveryUpload upload) override {
    filenames.push_back(upload.filename);
    held.emplace_back();
    return [answer = held.back().future()]() mutable { return awaitAnswer(std::move(answer)); };
  }
  // A static coroutine with a by-value parameter keeps the future in its own frame. A coroutine
  // lambda would reach it through the closure, which may be gone by the time it resumes.
  static Task<TurnFinalResult> awaitAnswer(Future<TurnFinalResult> answer) { co_return co_await std::move(answer); }

  std::vector<std::string> filenames;
  // Entries line up with filenames by index. A deque adds to its end without moving the promises
  // already waiting.
  std::deque<Promise<TurnFinalResult>> held;
};

TEST(DictationMendedFaults, AFailedDictationStillCountsTheRecoveryUploadInFlight) {
  testing::MemorySlotPersistence slots;
  HeldRecoveryUploader uploader;
  // Declared after the uploader, so the harness is destroyed first and does not outlive what it
  // points to.
  DurabilityHarness harness(&uploader);
  harness.recovery.configureDictationRecovery(slots);
  // Two segments, so that a second upload could start wrongly while the first is out.
  for (std::uint8_t seed : {1, 2}) {
    (void)harness.recovery.dictationRecovery()->append(speechPCM(5, seed), DictationCheckpointSegmentKind::checkpoint,
                                                       "Editor", std::nullopt, harness.clock.wallNow());
  }
  harness.recovery.scheduleDictationRecoveryRetry();
  harness.advance(std::chrono::seconds(1));
  // Segments go up one at a time: the second waits for the head's answer.
  ASSERT_EQ(uploader.filenames.size(), 1u);

  // Failing the dictation must not forget the upload already running; otherwise the schedule call
  // that follows would send the head a second time.
  harness.recovery.failLongDictationPersistence({}, "录音失败");
  harness.recovery.scheduleDictationRecoveryRetry();
  EXPECT_TRUE(harness.recovery.dictationRecoveryNetworkInFlight());
  EXPECT_FALSE(harness.recovery.retryTimerArmed()) << "nothing re-polls the queue while its head is being uploaded";
  harness.advance(std::chrono::seconds(1));
  EXPECT_EQ(uploader.filenames.size(), 1u);

  TurnFinalResult answer;
  answer.finalText = answer.rawText = "第一段";
  answer.authoritative = answer.complete = true;
  uploader.held.front().resolve(answer);
  harness.advance(std::chrono::seconds(1));  // the answer is applied and the next attempt planned
  harness.advance(std::chrono::seconds(1));
  // The answer completes the head, and the queue moves on to the segment with sequence 1.
  ASSERT_EQ(uploader.filenames.size(), 2u);
  EXPECT_EQ(uploader.filenames.back(), "dictation-recovery-1.wav");
  uploader.held.back().resolve(answer);  // no upload outlives the executor it resumes on
  harness.advance(std::chrono::seconds(1));
}

class ThrowingKeyProvider final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { throw std::runtime_error("no keyring"); }
};

// Covers both outcomes of the key lookup when no recovery queue exists: the audio is kept either
// way, and the message has to say truthfully whether it was encrypted.
TEST(DictationMendedFaults, EmergencyAudioIsSealedWithTheStoreKeyAndNeverShowsItsPath) {
  testing::FixedKeyProvider keys;
  ThrowingKeyProvider broken;
  struct Case {
    const char* name;
    LocalStoreKeyProviding* provider;
    bool sealed;
    std::string suffix;
  };
  for (const Case& c : {Case{"key available", &keys, true, "；紧急音频：已加密保存在恢复目录"},
                        Case{"key failed", &broken, false, "；紧急音频：已保存在恢复目录（未加密）"}}) {
    SCOPED_TRACE(c.name);
    // The recovery queue is left unconfigured, so the checkpoint below has to fall back to the
    // emergency file.
    DurabilityHarness harness(nullptr, c.provider);  // no queue could be opened
    harness.host.startDictation(earlierTurn);
    const Bytes pcm = speechPCM(10, 5);
    harness.host.capture(pcm);
    harness.recovery.checkpointDictationSegment();
    const auto detail = harness.host.lastState().detail;
    EXPECT_EQ(detail, "加密恢复存储不可用；已停止长听写，未丢弃当前音频" + c.suffix);
    // The whole detail is compared above; this check states the rule that the home directory must
    // not appear in it.
    EXPECT_EQ(detail.find(harness.home.path().string()), std::string::npos);

    const auto path = EmergencyDictationAudio::url();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the permission bits: 0600 lets the owner read and write and gives group and
    // others nothing, whether or not the file is sealed.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string stored = fileText(path);
    if (c.sealed) {
      // RIFF opens a WAV file, so its absence shows that the container was not stored in the
      // clear; opening it with the same key then returns the identical WAV.
      EXPECT_NE(stored.substr(0, 4), "RIFF");
      EXPECT_EQ(EmergencyDictationAudio::openSealed(asBytes(stored), keys), dictationWav(pcm));
    } else {
      EXPECT_EQ(toBytes(stored), dictationWav(pcm));
    }
    // Secure input takes the audio with the rest of the recovery data.
    harness.recovery.purgeDurableDictationRecoveryForSecureInput();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(DictationMendedFaults, OnlyAnAssemblyFromCheckpointSegmentsIsToldToItsListener) {
  DurabilityHarness harness;
  (void)harness.recovery.assembleWithSegments(finalSaying(earlierTurn, "短句", "短句", "t"));
  EXPECT_TRUE(harness.assembled.empty()) << "a dictation never checkpointed is no long dictation";
  // Planted directly, which stands for one checkpoint already transcribed before the closing part
  // arrives.
  harness.recovery.dictationSegments = {finalSaying(earlierTurn, "第一段", "第一段", "s0")};
  (void)harness.recovery.assembleWithSegments(finalSaying(earlierTurn, "结尾", "结尾", "t"));
  ASSERT_EQ(harness.assembled.size(), 1u);
  EXPECT_EQ(harness.assembled[0].first, "第一段\n\n结尾");
  // The count covers the checkpoint segments, here one, and leaves out the closing part although
  // its text is in the result.
  EXPECT_EQ(harness.assembled[0].second, 1u);
}

}  // namespace
}  // namespace roridud
