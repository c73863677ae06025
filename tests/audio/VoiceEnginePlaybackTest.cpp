/*
 * Runs the engine's playback path against a scripted loudspeaker and microphone, with every queue
 * turned by hand. play answers at once, but the work it posts waits until runAll turns the queues,
 * so a test can look at the engine between a request and its effect. The playback callbacks append
 * one line of text each to events, and comparing that list checks order, content and repeats
 * together. What reached the loudspeaker is read separately, from the buffers the scripted speaker
 * recorded.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "VoiceEngineTestSupport.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "platform/sim/ScriptedAudioPlaybackBackend.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using namespace voice_engine_test;
using PlaybackStartResult = VoiceEngine::CaptureStartResult;

// The lane's smallest mark, so a single chunk of this size fills it exactly and two more bytes are
// already too many.
constexpr std::size_t kPlaybackTestHighWater = AudioPlaybackControlLane::kMinimumHighWaterBytes;

// The fill byte identifies the chunk when scheduled PCM is compared. The size must be even and
// above zero, because play refuses anything else.
Bytes playbackTestChunk(std::size_t bytes, std::uint8_t fill) { return Bytes(bytes, fill); }

// The engine with a scripted microphone and a scripted loudspeaker, every queue run by hand.
class VoiceEnginePlaybackTest : public ::testing::Test {
 public:
  void SetUp() override {
    VoiceEngine::Options options;
    options.stopDrainBound = 20ms;
    options.playbackBackend = speaker;
    options.playbackHighWaterBytes = kPlaybackTestHighWater;
    options.playbackLaneQueue = &playbackQueue;
    engine = VoiceEngine::make(VoiceEngine::kMinimumCaptureByteLimit, microphone,
                               {clock, main, laneQueue, timeouts, builds, synthetic, drainWaits, nullptr},
                               std::move(options));
    // The id in these lines is the third argument of play, or the second when the third is absent.
    // The number is the render time the speaker was given, not the time at which main heard of it.
    engine->onFirstPlaybackSample = [this](std::optional<std::string> id, std::uint64_t at) {
      events.push_back("first " + id.value_or("-") + " " + std::to_string(at));
    };
    engine->onPlaybackDrained = [this](std::optional<std::string> id, bool audible) {
      events.push_back("drained " + id.value_or("-") + (audible ? " audible" : " silent"));
    };
    engine->onPlaybackOverrun = [this](std::size_t queued) { events.push_back("overrun " + std::to_string(queued)); };
    // The two numbers are the playback epoch and the engine generation, in that order: "stalled r
    // 1 1" is a stall in the first of each, "stalled r1 0 0" one of speech that never reached the
    // loudspeaker.
    engine->onPlaybackRenderStalled = [this](PlaybackStallReceipt receipt) {
      events.push_back("stalled " + receipt.sampleReceiptID + " " + std::to_string(receipt.playbackEpoch) + " " +
                       std::to_string(receipt.engineGeneration));
    };
    engine->onAudioGraphStalled = [this](PlaybackStallReceipt receipt) {
      events.push_back("graph stalled " + receipt.sampleReceiptID);
    };
  }

  // A job on one queue may post to another that has already had its turn, so the passes repeat
  // until a whole pass has run nothing. The counts are added rather than joined with a logical or,
  // which would skip the remaining queues after the first that did work. C++ leaves the order of
  // the operands open, so no test may depend on which queue goes first.
  void runAll() {
    while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() + builds.runUntilIdle() + synthetic.runUntilIdle() +
               drainWaits.runUntilIdle() + playbackQueue.runUntilIdle() + main.runUntilIdle() >
           0) {
    }
  }
  // The clock jumps the whole step before the queues turn, so a job run here reads the time at the
  // end of the step.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    runAll();
  }
  // Takes a capture through its whole start: the request, two device buffers stamped one buffer
  // duration apart, then the quiet period after which the start completes.
  void startCapture() {
    std::vector<PlaybackStartResult> starts;
    engine->startCaptureAsync([&](PlaybackStartResult result) { starts.push_back(result); });
    // The lane has to ask the device for its graph before buffers can count towards the start.
    runAll();
    for (int i = 0; i < 2; ++i) {
      microphone->deliverCallback(timedDeviceBuffer(static_cast<std::uint64_t>(i), clock.uptime()));
      clock.advance(kDeviceBufferDuration);
    }
    // Lets the stability wait see both buffers and arm its quiet period before the clock moves on.
    // Armed only after the jump, the period would still lie ahead and no start result would be
    // there to check.
    runAll();
    advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_EQ(starts.size(), 1U);
    ASSERT_TRUE(starts[0] == PlaybackStartResult::startedWith(false));
  }
  // Only requests the stop and turns no queue, so a caller can act while the stop is still
  // pending. captureStops rises once the queues have run.
  void stopCapture() {
    engine->stopCaptureAsync(std::nullopt, [this](VoiceEngine::CaptureStopReceipt) { ++captureStops; });
  }
  [[nodiscard]] std::uint64_t now() const { return static_cast<std::uint64_t>(clock.uptime().count()); }
  // The speaker keeps buffers it has already played back, so this is everything ever scheduled, in
  // order, and not just what is still waiting.
  [[nodiscard]] std::vector<Bytes> scheduledPCM() const {
    std::vector<Bytes> all;
    for (const auto& buffer : speaker->scheduled()) all.push_back(buffer.pcm);
    return all;
  }

  // The clock, queues and backends are declared before the engine because members are destroyed in
  // reverse: the fixture lets go of the engine while everything it was given still exists.
  ManualClock clock;
  ManualExecutor main, laneQueue, timeouts, builds, synthetic, drainWaits, playbackQueue;
  std::shared_ptr<ScriptedAudioCaptureBackend> microphone = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  std::shared_ptr<ScriptedAudioPlaybackBackend> speaker = std::make_shared<ScriptedAudioPlaybackBackend>(clock);
  std::shared_ptr<VoiceEngine> engine;
  std::vector<std::string> events;
  int captureStops = 0;
};

TEST_F(VoiceEnginePlaybackTest, AnUtteranceReportsItsFirstSampleAndItsDrainOnce) {
  EXPECT_FALSE(engine->play(Bytes{}, "c", "r"));
  EXPECT_FALSE(engine->play(Bytes(3, 1), "c", "r")) << "an odd byte count is refused like an empty chunk";
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  EXPECT_FALSE(engine->play(playbackTestChunk(480, 2), "other", "r2")) << "one utterance per physical generation";
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 2), "r", std::nullopt)) << "the correlation id stands for it";
  EXPECT_FALSE(engine->playbackIdle());
  // Every acceptance and refusal above was decided before any queue had run.
  runAll();
  speaker->renderAudibleSample(now() + 5);
  // One call for each of the two accepted chunks; the drain is reported once for the utterance,
  // not once per chunk.
  speaker->playBackOldest();
  speaker->playBackOldest();
  runAll();
  EXPECT_EQ(events, (std::vector<std::string>{"first r " + std::to_string(now() + 5), "drained r audible"}));
  EXPECT_TRUE(engine->playbackIdle());
}

// The renderer is slower than the loudspeaker: the generation runs dry and the lane is proving its end when the
// utterance's next chunk arrives. The chunk continues the utterance as its next generation; another utterance's
// chunk is still refused, and a requested stop or a failed drain drops what was held.
TEST_F(VoiceEnginePlaybackTest, AChunkArrivingWhileAnUnderrunDrainsContinuesTheUtterance) {
  std::vector<bool> accepted;
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  speaker->renderAudibleSample(now() + 1);
  // The hook runs inside the speaker's stop, the moment at which the lane is proving the end of
  // the dry generation. The calls in it therefore meet an engine that is neither playing nor idle.
  speaker->setDuringNextStop([&] {
    accepted.push_back(engine->play(playbackTestChunk(480, 2), "c", "r"));
    accepted.push_back(engine->play(playbackTestChunk(480, 9), "c2", "r2"));
    accepted.push_back(engine->play(playbackTestChunk(480, 3), "c", "r"));
    accepted.push_back(engine->playbackIdle());
  });
  speaker->playBackOldest();
  runAll();
  // In call order: chunk 2 is held, the other utterance's chunk is refused, chunk 3 is held behind
  // chunk 2, and the engine is not idle. The fill 9 must then be missing from the scheduled PCM.
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(scheduledPCM(), (std::vector<Bytes>{playbackTestChunk(480, 1), playbackTestChunk(480, 2),
                                                playbackTestChunk(480, 3)}));
  EXPECT_FALSE(engine->playbackIdle());
  speaker->renderAudibleSample(now() + 2);
  speaker->playBackOldest();
  speaker->playBackOldest();
  runAll();
  // Each generation reports its own first sample and drain, so one utterance that ran dry once
  // gives two pairs under the same id.
  EXPECT_EQ(events, (std::vector<std::string>{"first r " + std::to_string(now() + 1), "drained r audible",
                                              "first r " + std::to_string(now() + 2), "drained r audible"}));
  EXPECT_TRUE(engine->playbackIdle());
}

TEST_F(VoiceEnginePlaybackTest, AStopDuringAnUnderrunDropsTheHeldChunks) {
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  bool accepted = false;
  speaker->setDuringNextStop([&] {
    accepted = engine->play(playbackTestChunk(480, 2), "c", "r");
    engine->stopPlayback({});
  });
  speaker->playBackOldest();
  runAll();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(scheduledPCM(), (std::vector<Bytes>{playbackTestChunk(480, 1)})) << "nothing replayed after the stop";
  // The requested stop also silences the drain that was under way: chunk 1 did play back, yet no
  // "drained" line appears.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(engine->playbackIdle());
}

TEST_F(VoiceEnginePlaybackTest, AnUnderrunWhoseEndIsNotProvenReportsTheUtteranceStalled) {
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  bool accepted = false;
  speaker->setStopFails(true);
  speaker->setDuringNextStop([&] { accepted = engine->play(playbackTestChunk(480, 2), "c", "r"); });
  speaker->playBackOldest();
  runAll();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(scheduledPCM(), (std::vector<Bytes>{playbackTestChunk(480, 1)})) << "nothing replayed";
  // Both chunks belong to one utterance, so there is one pair of lines, carrying the epoch and
  // generation whose stop failed, and no drain.
  EXPECT_EQ(events, (std::vector<std::string>{"stalled r 1 1", "graph stalled r"}));
}

TEST_F(VoiceEnginePlaybackTest, PlaybackIsRefusedWhileALaneCaptureRunsWithoutAStop) {
  startCapture();
  // With no stop requested there is nothing for the chunk to wait behind, so it is refused rather
  // than held as in the next test.
  EXPECT_FALSE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  EXPECT_TRUE(speaker->scheduled().empty());
}

TEST_F(VoiceEnginePlaybackTest, SpeechHeldBehindACaptureStopPlaysInOrderOnceTheStopIsProven) {
  startCapture();
  stopCapture();
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 2), "c", "r"));
  EXPECT_FALSE(engine->playbackIdle());
  EXPECT_TRUE(speaker->scheduled().empty()) << "nothing reaches the loudspeaker before the microphone let go";
  runAll();
  EXPECT_EQ(captureStops, 1);
  EXPECT_EQ(scheduledPCM(), (std::vector<Bytes>{playbackTestChunk(480, 1), playbackTestChunk(480, 2)}));
  speaker->playBackOldest();
  speaker->playBackOldest();
  runAll();
  EXPECT_TRUE(engine->playbackIdle());
  // No audible sample was ever rendered, so there is no "first" line and the drain counts as
  // silent.
  EXPECT_EQ(events, (std::vector<std::string>{"drained r silent"}));
}

TEST_F(VoiceEnginePlaybackTest, SpeechHeldBehindAnUnprovenCaptureStopIsReportedStalledOncePerUtterance) {
  ScriptedAudioCaptureBackend::AttemptScript unprovable;
  unprovable.retireProven = false;
  // Set before the start, so that the capture attempt made there already follows this script.
  microphone->setDefaultScript(unprovable);
  startCapture();
  stopCapture();
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c1", "r1"));
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 2), "c1", "r1"));
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 3), "c2", "r2"));
  runAll();
  EXPECT_TRUE(speaker->scheduled().empty());
  // Three held chunks make two utterances and so two pairs. Both numbers are 0 because no playback
  // generation had begun.
  EXPECT_EQ(events, (std::vector<std::string>{"stalled r1 0 0", "graph stalled r1", "stalled r2 0 0",
                                              "graph stalled r2"}));
  EXPECT_TRUE(engine->playbackIdle());
}

TEST_F(VoiceEnginePlaybackTest, HeldSpeechBeyondTheHighWaterMarkIsRefusedWithAnOverrun) {
  startCapture();
  stopCapture();
  ASSERT_TRUE(engine->play(playbackTestChunk(kPlaybackTestHighWater, 1), "c", "r"));
  EXPECT_FALSE(engine->play(playbackTestChunk(2, 1), "c", "r"));
  runAll();
  ASSERT_FALSE(events.empty());
  // The overrun gives the bytes already held, without the refused two. Only the first event is
  // compared, since the held chunk goes on to the loudspeaker once the capture stop is proven.
  EXPECT_EQ(events.front(), "overrun " + std::to_string(kPlaybackTestHighWater));
}

TEST_F(VoiceEnginePlaybackTest, TheLaneHighWaterMarkRefusesAChunkWithAnOverrun) {
  ASSERT_TRUE(engine->play(playbackTestChunk(kPlaybackTestHighWater, 1), "c", "r"));
  EXPECT_FALSE(engine->play(playbackTestChunk(2, 1), "c", "r"));
  runAll();
  // The same limit applies without a capture in the way. The whole list can be compared here:
  // nothing is played back and the clock stands still, so neither a drain nor a stall can follow.
  EXPECT_EQ(events, (std::vector<std::string>{"overrun " + std::to_string(kPlaybackTestHighWater)}));
}

TEST_F(VoiceEnginePlaybackTest, AStoppedUtteranceAnswersTheMuteReceiptAndNeverDrains) {
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  std::vector<std::optional<PlaybackMuteReceipt>> receipts;
  engine->stopPlayback([&](std::optional<PlaybackMuteReceipt> receipt) { receipts.push_back(receipt); });
  EXPECT_FALSE(engine->playbackIdle()) << "stopping";
  EXPECT_FALSE(engine->play(playbackTestChunk(480, 1), "c", "r")) << "no chunk while the stop runs";
  runAll();
  ASSERT_EQ(receipts.size(), 1U);
  // The clock has not moved since the stop was requested, so the mute carries the current time.
  EXPECT_EQ(receipts[0], (PlaybackMuteReceipt{1, now()}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(engine->playbackIdle());
  EXPECT_TRUE(engine->play(playbackTestChunk(480, 1), "c2", "r2")) << "playback continues after a proven mute";
}

TEST_F(VoiceEnginePlaybackTest, AnUnprovenMuteRefusesPlaybackForTheEnginesLife) {
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  speaker->setStopFails(true);
  std::vector<std::optional<PlaybackMuteReceipt>> receipts;
  engine->stopPlayback([&](std::optional<PlaybackMuteReceipt> receipt) { receipts.push_back(receipt); });
  runAll();
  ASSERT_EQ(receipts.size(), 1U);
  // The completion still comes, exactly once, with an empty receipt, so a caller waiting for the
  // mute is not left hanging. The engine stays busy afterwards, and even a new utterance is
  // refused.
  EXPECT_EQ(receipts[0], std::nullopt);
  EXPECT_FALSE(engine->playbackIdle());
  EXPECT_FALSE(engine->play(playbackTestChunk(480, 1), "c2", "r2"));
}

TEST_F(VoiceEnginePlaybackTest, AStalledRenderIsReportedOnceWithTheEpochAndTheFailedGeneration) {
  ASSERT_TRUE(engine->play(playbackTestChunk(480, 1), "c", "r"));
  runAll();
  // The chunk was scheduled but the speaker neither rendered nor played it back, so passing the
  // timeout is enough to make it a stall.
  advance(AudioPlaybackControlLane::kRenderStallTimeout);
  EXPECT_EQ(events, (std::vector<std::string>{"stalled r 1 1", "graph stalled r"}));
  // Far more time without any rendering must not produce a second report.
  advance(10s);
  EXPECT_EQ(events.size(), 2U);
  EXPECT_TRUE(engine->playbackIdle()) << "the stall's stop proved the mute: nothing is quarantined";
  EXPECT_TRUE(engine->play(playbackTestChunk(480, 1), "c2", "r2")) << "speech plays again";
}

}  // namespace
}  // namespace roridud
