#include "audio/VoiceEngine.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <thread>

#include "VoiceEngineTestSupport.hpp"
#include "base/Error.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using namespace voice_engine_test;
using EngineFailure = VoiceEngine::CaptureStartFailure;
using EngineFailureKind = VoiceEngine::CaptureStartFailure::Kind;
using EngineReadiness = VoiceEngine::CaptureSealReadiness;
using EngineStartResult = VoiceEngine::CaptureStartResult;
using EngineStopReceipt = VoiceEngine::CaptureStopReceipt;
using EngineScript = ScriptedAudioCaptureBackend::AttemptScript;

class VoiceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { makeEngine(VoiceEngine::kMinimumCaptureByteLimit); }

  void makeEngine(std::size_t limit, VoiceEngine::Options options = {}, RuntimeTrace* trace = nullptr) {
    if (!options.playbackLane.isIdle) options.playbackLane.isIdle = [this] { return playbackLaneIdle.load(); };
    if (options.stopDrainBound == 500ms) options.stopDrainBound = 20ms;
    engine = VoiceEngine::make(limit, backend,
                               {clock, main, laneQueue, timeouts, builds, synthetic, drainWaits, trace},
                               std::move(options));
    engine->onChunkWithMetadata = [this](ByteView pcm, const CapturedPCMMetadata& metadata) {
      delivered.insert(delivered.end(), pcm.begin(), pcm.end());
      chunks.push_back({pcm.size(), metadata});
    };
    engine->onCaptureLimitReached = [this](CaptureGenerationReceipt receipt) { limits.push_back(receipt); };
    engine->onCaptureDied = [this](const std::string& reason, CaptureGenerationReceipt receipt) {
      deaths.emplace_back(reason, receipt);
    };
    engine->onCaptureRouteChanged = [this](const VoiceEngine::CaptureRouteChangeEvent& event) {
      routeChanges.push_back(event);
    };
  }

  void runAll() {
    while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() + (runBuilds ? builds.runUntilIdle() : 0) +
               synthetic.runUntilIdle() + drainWaits.runUntilIdle() + main.runUntilIdle() >
           0) {
    }
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    runAll();
  }
  // The device delivers buffers 20 ms apart in virtual time.
  void feed(int count, float amplitude = 0.4F) {
    for (int i = 0; i < count; ++i) {
      backend->deliverCallback(timedDeviceBuffer(nextBuffer++, clock.uptime(), amplitude));
      clock.advance(kDeviceBufferDuration);
    }
    runAll();
  }
  void start() {
    engine->startCaptureAsync([this](EngineStartResult result) { starts.push_back(result); });
  }
  // A start through both lane phases: the device delivers two buffers, becomes stable and is committed.
  void startCommitted() {
    start();
    runAll();
    feed(2);
    advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
    ASSERT_EQ(starts.size(), 1U);
    ASSERT_EQ(starts.back(), EngineStartResult::startedWith(false));
  }
  void stopAsync(std::optional<CaptureGenerationReceipt> owner = std::nullopt) {
    engine->stopCaptureAsync(owner, [this](EngineStopReceipt receipt) { stops.push_back(receipt); });
  }
  Bytes reference(std::uint64_t buffers) {
    ReferenceConversion conversion(builds);
    conversion.convertThrough(buffers);
    return conversion.bytes();
  }

  ManualClock clock;
  ManualExecutor main, laneQueue, timeouts, builds, synthetic, drainWaits;
  bool runBuilds = true;
  std::atomic<bool> playbackLaneIdle{true};
  std::shared_ptr<ScriptedAudioCaptureBackend> backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  std::shared_ptr<VoiceEngine> engine;
  std::uint64_t nextBuffer = 0;
  Bytes delivered;
  std::vector<std::pair<std::size_t, CapturedPCMMetadata>> chunks;
  std::vector<EngineStartResult> starts;
  std::vector<EngineStopReceipt> stops;
  std::vector<CaptureGenerationReceipt> limits;
  std::vector<std::pair<std::string, CaptureGenerationReceipt>> deaths;
  std::vector<VoiceEngine::CaptureRouteChangeEvent> routeChanges;
};

TEST_F(VoiceEngineTest, TheByteLimitIsClampedUpToOneSecond) {
  EXPECT_EQ(engine->captureByteLimit(), 48'000U);
  makeEngine(VoiceEngine::kApplicationCaptureByteLimit);
  EXPECT_EQ(engine->captureByteLimit(), 14'400'000U);
}

// The PCM heard while the lane was starting is delivered first, in order, under the receipt of the new owner.
TEST_F(VoiceEngineTest, ACommittedStartDeliversItsStartupPcmThenLivePcmUnderOneNewReceipt) {
  startCommitted();
  EXPECT_TRUE(engine->isCapturing());
  EXPECT_EQ(engine->currentCaptureReceipt(), (CaptureGenerationReceipt{1, 1}));
  feed(3);
  EXPECT_EQ(delivered, reference(5));
  ASSERT_FALSE(chunks.empty());
  for (const auto& [bytes, metadata] : chunks) {
    EXPECT_EQ(metadata.receipt(), (CaptureGenerationReceipt{1, 1}));
    EXPECT_EQ(metadata.assistantPlaybackEpoch, std::nullopt);
    EXPECT_FALSE(metadata.echoCancellationActive);
    EXPECT_LT(metadata.sampleStartMonotonicNanoseconds, metadata.sampleEndMonotonicNanoseconds);
  }
}

// The resampler holds the last 30 ms or so of what it was given: a stop hands it over to the stopping owner, right
// after the last chunk, before the capture closes.
TEST_F(VoiceEngineTest, AStopDeliversTheEndThatTheConverterStillHeld) {
  startCommitted();
  feed(3);
  const std::size_t beforeStop = chunks.size();
  stopAsync();
  runAll();
  ReferenceConversion conversion(builds);
  conversion.convertThrough(5);
  const std::size_t converted = conversion.bytes().size();
  conversion.finish();
  ASSERT_GT(conversion.bytes().size(), converted);
  EXPECT_EQ(delivered, conversion.bytes());
  ASSERT_EQ(chunks.size(), beforeStop + 1);
  EXPECT_EQ(chunks.back().second.receipt(), (CaptureGenerationReceipt{1, 1}));
  EXPECT_EQ(chunks.back().second.sampleStartMonotonicNanoseconds,
            chunks[beforeStop - 1].second.sampleEndMonotonicNanoseconds);
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_TRUE(stops[0].stoppedAndDrainedAtMonotonicNanoseconds);
}

TEST_F(VoiceEngineTest, EachCaptureIsMarkedInTheLatencyTraceFromItsStartToItsStop) {
  RuntimeTrace trace(clock);
  makeEngine(48'000, {}, &trace);
  startCommitted();
  const auto startedAt = static_cast<std::uint64_t>(clock.uptime().count());
  advance(300ms);
  stopAsync();
  runAll();
  const auto marks = trace.marks();
  ASSERT_EQ(marks.size(), 2U);
  EXPECT_EQ(marks[0].stage, RuntimeTraceStage::captureStart);
  EXPECT_EQ(marks[0].monotonicNanoseconds, startedAt);
  EXPECT_EQ(marks[1].stage, RuntimeTraceStage::captureStop);
  EXPECT_EQ(marks[1].monotonicNanoseconds, startedAt + 300'000'000);
  EXPECT_EQ(marks[1].correlationID, marks[0].correlationID);
}

TEST_F(VoiceEngineTest, StartsThatCannotBeAuthorizedAreRefusedOnMain) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    EngineFailure expected;
  };
  const std::vector<Case> cases = {
      {"playback scheduled", [this] { engine->noteAssistantPlaybackScheduled(true); },
       {EngineFailureKind::busy, "capture_busy"}},
      {"playback lane busy", [this] { playbackLaneIdle = false; }, {EngineFailureKind::busy, "capture_busy"}},
      {"mute unproven", [this] { engine->noteAssistantPlaybackMuteUnproven(); },
       {EngineFailureKind::restartRequired, {}}},
      {"microphone disabled for QA",
       [this] { engine->setPhysicalCaptureDisabled(true); },
       {EngineFailureKind::backend, "physical_capture_disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playbackLaneIdle = true;
    makeEngine(48'000);
    starts.clear();
    c.arrange();
    start();
    EXPECT_TRUE(starts.empty()) << "refusals are answered on main, not inside the call";
    runAll();
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(starts[0], EngineStartResult::failed(c.expected));
    EXPECT_EQ(backend->attemptCount(), 0);
  }
}

TEST_F(VoiceEngineTest, ASecondStartWhileOneIsPendingIsBusyAndLeavesTheFirstAlone) {
  start();
  runAll();
  start();
  runAll();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0], EngineStartResult::failed({EngineFailureKind::busy, "capture_busy"}));
  feed(2);
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[1], EngineStartResult::startedWith(false));
}

TEST_F(VoiceEngineTest, PlaybackDuringPhaseOneRevokesTheStartAndALaterStartStillGetsATap) {
  start();
  runAll();
  feed(2);
  engine->noteAssistantPlaybackScheduled(true);
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_FALSE(starts[0].started());
  EXPECT_TRUE(delivered.empty()) << "the PCM held during startup is discarded";

  engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(clock.uptime().count()));
  starts.clear();
  startCommitted();  // the tap generation of the failed start was given back
}

// The lane reports a started candidate whose authorization died on the way to main: the start is stale, and its
// tap generation is given back so that the next start is not refused as busy for ever.
TEST_F(VoiceEngineTest, AStaleLaneStartFailsAtTheFenceAndGivesItsTapBack) {
  start();
  runAll();
  feed(2);
  clock.advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() > 0) {
  }
  engine->noteAssistantPlaybackScheduled(true);  // the started report is still waiting on main
  runAll();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0], EngineStartResult::failed({EngineFailureKind::admissionFence, {}}));

  engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(clock.uptime().count()));
  starts.clear();
  startCommitted();
}

TEST_F(VoiceEngineTest, PlaybackDuringPhaseTwoFailsTheStartWithItsOwnReason) {
  start();
  runAll();
  feed(2);
  clock.advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  // The lane reports the stable candidate; the engine asks for delivery; playback begins before the lane acts.
  while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() > 0) {
  }
  main.runUntilIdle();
  engine->noteAssistantPlaybackScheduled(true);
  runAll();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0], EngineStartResult::failed({EngineFailureKind::backend, "acoustic_output_started_during_phase_two"}));
  EXPECT_FALSE(engine->isCapturing());
}

// Speech that begins in the instant between the commit and the tap's installation: the capture starts, but
// nothing is accepted until the speech is proven muted, after which the same tap goes on.
TEST_F(VoiceEngineTest, PlaybackRightAfterTheCommitHoldsTheCaptureUntilTheMute) {
  VoiceEngine::Options options;
  options.captureRuntimeCommitHandoffHook = [this] { engine->noteAssistantPlaybackScheduled(true); };
  makeEngine(48'000, std::move(options));
  startCommitted();
  feed(2);
  EXPECT_TRUE(delivered.empty());
  engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(clock.uptime().count()));
  feed(2);
  EXPECT_FALSE(delivered.empty());
  EXPECT_EQ(chunks.back().second.receipt(), (CaptureGenerationReceipt{1, 1}));
}

TEST_F(VoiceEngineTest, ACancelledPreparationNeverCompletes) {
  start();
  runAll();
  feed(2);
  EXPECT_TRUE(engine->cancelCapturePreparation());
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  advance(AudioCaptureControlLane::kEngineHardTimeout);
  EXPECT_TRUE(starts.empty());
  EXPECT_FALSE(engine->isCapturing());
  EXPECT_FALSE(engine->cancelCapturePreparation()) << "nothing is left to cancel";
}

TEST_F(VoiceEngineTest, ReleasingTheEngineWhileAStartIsPendingDropsTheLateLaneResult) {
  start();
  runAll();
  feed(2);
  engine.reset();
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  EXPECT_TRUE(starts.empty());
  EXPECT_TRUE(delivered.empty());
}

TEST_F(VoiceEngineTest, ARecentlyHeardCaptureIsAdoptedAndAStaleOneIsRestarted) {
  startCommitted();
  feed(1);
  advance(750ms - kDeviceBufferDuration);
  start();
  runAll();
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[1], EngineStartResult::startedWith(true));
  EXPECT_EQ(backend->attemptCount(), 1);

  feed(1);
  clock.advance(760ms);
  start();
  runAll();
  EXPECT_EQ(starts.size(), 2U) << "the old capture is being stopped first";
  EXPECT_EQ(backend->attemptCount(), 2) << "then a fresh graph is started";
  feed(2);
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  ASSERT_EQ(starts.size(), 3U);
  EXPECT_EQ(starts[2], EngineStartResult::startedWith(false));
  EXPECT_EQ(engine->currentCaptureReceipt().captureGeneration, 2U);
}

TEST_F(VoiceEngineTest, PlaybackStopsCaptureUntilItsMuteIsProvenAndEarlierPcmIsDropped) {
  startCommitted();
  feed(1);
  const std::size_t before = delivered.size();
  engine->noteAssistantPlaybackScheduled(true);
  feed(2);
  EXPECT_EQ(delivered.size(), before) << "nothing is accepted while speech may be audible";

  const auto muteAt = clock.uptime();
  engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(muteAt.count()));
  // A buffer that began one nanosecond before the mute is dropped; the renewed authorization admits the next.
  backend->deliverCallback(timedDeviceBuffer(nextBuffer++, muteAt - 1ns));
  runAll();
  EXPECT_EQ(delivered.size(), before);
  feed(2);
  EXPECT_GT(delivered.size(), before) << "the same tap is accepted again";
  EXPECT_EQ(engine->currentCaptureReceipt(), (CaptureGenerationReceipt{1, 1}));
}

// The owner is cut at the exact byte; the rest and everything after it wait for the next owner and reach it in
// order: owner one's bytes followed by owner two's are exactly the converted stream.
TEST_F(VoiceEngineTest, TheLimitCutsAtTheExactByteAndTheNextOwnerReceivesTheRestInOrder) {
  startCommitted();
  while (limits.empty()) feed(1);
  const CaptureGenerationReceipt first{1, 1};
  EXPECT_EQ(limits, std::vector<CaptureGenerationReceipt>{first});
  EXPECT_EQ(delivered.size(), 48'000U);
  feed(5);
  EXPECT_EQ(delivered.size(), 48'000U) << "PCM after the limit is held back, not delivered";
  EXPECT_EQ(limits.size(), 1U) << "reported once";

  std::optional<CaptureGenerationReceipt> hookReceipt;
  const auto second = engine->adoptCaptureSessionForNewTurn([&](CaptureGenerationReceipt receipt) {
    hookReceipt = receipt;
    return true;
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (CaptureGenerationReceipt{2, 2}));
  EXPECT_EQ(hookReceipt, second);
  feed(3);
  EXPECT_EQ(delivered, reference(nextBuffer));
  std::size_t firstOwnerBytes = 0;
  for (const auto& [bytes, metadata] : chunks) {
    if (metadata.receipt() == first) firstOwnerBytes += bytes;
    else EXPECT_EQ(metadata.receipt(), *second);
  }
  EXPECT_EQ(firstOwnerBytes, 48'000U);
  // The chunk cut at the limit splits its sample interval: the new owner's audio begins where the old one's ended.
  const auto seam = std::find_if(chunks.begin(), chunks.end(),
                                 [&](const auto& chunk) { return chunk.second.receipt() == *second; });
  ASSERT_NE(seam, chunks.begin());
  ASSERT_NE(seam, chunks.end());
  EXPECT_EQ(std::prev(seam)->second.sampleEndMonotonicNanoseconds, seam->second.sampleStartMonotonicNanoseconds);
}

// The checkpoint hands the audio held back at the limit to the next owner on the main thread, in one go, and the
// main thread then goes on with the checkpoint's own work while the microphone keeps delivering: the held-back
// audio must not eat the one second of live audio the ingress lets queue before the main thread drains, and every
// byte still reaches the new generation in order. Live audio beyond that second is kept by the capture buffer, and
// reaches it in order too.
TEST_F(VoiceEngineTest, ACheckpointsHeldBackAudioLeavesTheLiveIngressBudgetToTheMicrophone) {
  struct Case {
    int liveBuffersBeforeDrain;  // 20 ms, 960 bytes each, while the main thread is busy with the checkpoint
  };
  constexpr std::size_t kOwnerLimit = 96'000;  // each owner takes two seconds: more than the ingress's one
  std::unique_ptr<PrivacyEffectFence> fencePtr;
  std::unique_ptr<CaptureAudioBuffer> bufferPtr;
  std::unique_ptr<CapturePCMIngressQueue> ingressPtr;
  for (const Case c : {Case{15}, Case{49}, Case{51}, Case{55}}) {
    SCOPED_TRACE(c.liveBuffersBeforeDrain);
    backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
    nextBuffer = 0;
    delivered.clear();
    limits.clear();
    starts.clear();
    makeEngine(kOwnerLimit);
    fencePtr = std::make_unique<PrivacyEffectFence>();
    bufferPtr = std::make_unique<CaptureAudioBuffer>();
    ingressPtr = std::make_unique<CapturePCMIngressQueue>(96, 48'000);
    PrivacyEffectFence& fence = *fencePtr;
    CaptureAudioBuffer& buffer = *bufferPtr;
    CapturePCMIngressQueue& ingress = *ingressPtr;
    engine->onChunkWithMetadata = [&](ByteView pcm, const CapturedPCMMetadata& metadata) {
      delivered.insert(delivered.end(), pcm.begin(), pcm.end());
      (void)ingress.enqueue(pcm, metadata, fence, buffer);
    };
    Bytes drained;
    bool overflowed = false;
    const auto drain = [&] {
      const auto batch = ingress.takeEvents();
      for (const auto& event : batch.events()) {
        if (const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event)) {
          drained.insert(drained.end(), audio->data.begin(), audio->data.end());
        } else if (std::holds_alternative<CapturePCMIngressQueue::Overflow>(event)) {
          overflowed = true;
        }
      }
      (void)ingress.finishDrainIfEmpty();
    };
    const std::uint64_t first = buffer.begin();
    ASSERT_TRUE(ingress.authorize({1, 1}, first, *fence.currentPermit()));
    startCommitted();
    drain();
    while (limits.empty()) {
      feed(1);
      drain();
    }
    feed(40);  // 0.8 s held back while the limit's report waits for the main thread
    ASSERT_EQ(delivered.size(), kOwnerLimit);
    drained.clear();

    std::optional<CapturedAudioRotation> rotation;
    ASSERT_TRUE(engine->adoptCaptureSessionForNewTurn([&](CaptureGenerationReceipt receipt) {
      rotation = ingress.rotateCaptureBuffer(receipt, first, *fence.currentPermit(), buffer);
      return rotation.has_value();
    }));
    feed(c.liveBuffersBeforeDrain);
    drain();

    EXPECT_FALSE(overflowed);
    const Bytes expected = reference(nextBuffer);
    const auto seam = expected.begin() + static_cast<std::ptrdiff_t>(kOwnerLimit);
    EXPECT_EQ(Bytes(seam, expected.end()), drained) << "the second owner's bytes, in order";
    EXPECT_EQ(rotation->completed.pcm16, Bytes(expected.begin(), seam));
    const auto second = buffer.finish(rotation->nextGeneration);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->pcm16, drained) << "every byte stamped into the new generation";
  }
  engine->onChunkWithMetadata = nullptr;
}

// On a busy machine the main thread completes a start late, and the microphone has given more than a second by
// then: the start hands all of it over at once, which must not count against the one second of live audio the
// ingress lets queue before the main thread drains. It reaches the owner in order from the first byte.
TEST_F(VoiceEngineTest, PcmHeardWhileTheStartWaitedForTheMainThreadLeavesTheLiveIngressBudgetAlone) {
  makeEngine(VoiceEngine::kApplicationCaptureByteLimit);
  PrivacyEffectFence fence;
  CaptureAudioBuffer buffer;
  CapturePCMIngressQueue ingress(96, 48'000);
  engine->onChunkWithMetadata = [&](ByteView pcm, const CapturedPCMMetadata& metadata) {
    (void)ingress.enqueue(pcm, metadata, fence, buffer);
  };
  ASSERT_TRUE(ingress.authorize({1, 1}, buffer.begin(), *fence.currentPermit()));
  start();
  runAll();
  for (int i = 0; i < 75; ++i) {  // 1.5 s, while the main thread runs nothing
    backend->deliverCallback(timedDeviceBuffer(nextBuffer++, clock.uptime(), 0.4F));
    clock.advance(kDeviceBufferDuration);
    while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() + builds.runUntilIdle() + drainWaits.runUntilIdle() > 0) {
    }
  }
  runAll();
  ASSERT_EQ(starts.size(), 1U);
  ASSERT_EQ(starts.back(), EngineStartResult::startedWith(false));
  Bytes drained;
  const auto batch = ingress.takeEvents();
  for (const auto& event : batch.events()) {
    if (const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event)) {
      drained.insert(drained.end(), audio->data.begin(), audio->data.end());
    } else {
      ADD_FAILURE() << "the ingress failed closed";
    }
  }
  const Bytes heard = reference(nextBuffer);
  EXPECT_GT(drained.size(), 48'000U) << "more than the live budget, handed over whole";
  ASSERT_LE(drained.size(), heard.size());
  EXPECT_TRUE(std::equal(drained.begin(), drained.end(), heard.begin())) << "in order, from the first byte";
  engine->onChunkWithMetadata = nullptr;
}

// An owner that is never handed over holds back at most one limit's worth; the chunk that does not fit kills the
// capture under that owner's receipt, and nothing of the held-back PCM leaks out.
TEST_F(VoiceEngineTest, HeldBackPcmBeyondOneLimitKillsTheCapture) {
  startCommitted();
  while (limits.empty()) feed(1);
  while (deaths.empty() && nextBuffer < 200) feed(1);
  ASSERT_FALSE(deaths.empty());
  EXPECT_EQ(deaths[0].first, "capture_checkpoint_buffer_overflow");
  EXPECT_EQ(deaths[0].second, (CaptureGenerationReceipt{1, 1}));
  EXPECT_EQ(delivered.size(), 48'000U);
}

TEST_F(VoiceEngineTest, ATerminalCallbackScheduledBeforeTheEngineIsReleasedIsDropped) {
  startCommitted();
  while (delivered.size() < 44'000) feed(1);
  ASSERT_TRUE(limits.empty());
  // The tap delivers at once; the limit's callback waits on main.
  for (int i = 0; i < 20 && delivered.size() < 48'000; ++i) {
    backend->deliverCallback(timedDeviceBuffer(nextBuffer++, clock.uptime()));
  }
  ASSERT_EQ(delivered.size(), 48'000U);
  engine.reset();
  runAll();
  EXPECT_TRUE(limits.empty());
}

TEST_F(VoiceEngineTest, ChunksReachThePlainCallbackOnlyWithoutTheMetadataOne) {
  Bytes plain;
  engine->onChunkWithMetadata = nullptr;
  engine->onChunk = [&](ByteView pcm) { plain.insert(plain.end(), pcm.begin(), pcm.end()); };
  engine->armSyntheticCapture(Bytes(960, 9), 20, 1, {});
  start();
  runAll();
  EXPECT_EQ(plain, Bytes(960, 9));
}

TEST_F(VoiceEngineTest, AHandOverThatTheApplicationCannotPublishStopsTheCaptureAndReportsItsDeath) {
  startCommitted();
  while (limits.empty()) feed(1);
  feed(2);
  const auto adopted = engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return false; });
  EXPECT_EQ(adopted, std::nullopt);
  runAll();
  EXPECT_FALSE(engine->isCapturing());
  ASSERT_EQ(deaths.size(), 1U);
  EXPECT_EQ(deaths[0].first, "capture_checkpoint_publication_failed");
  EXPECT_EQ(deaths[0].second, (CaptureGenerationReceipt{2, 2}));
  EXPECT_EQ(delivered.size(), 48'000U) << "nothing of the held-back PCM leaked out";
}

TEST_F(VoiceEngineTest, AdoptionIsRefusedWhileAStopIsInFlightOrForASyntheticCapture) {
  EXPECT_EQ(engine->adoptCaptureSessionForNewTurn({}), std::nullopt) << "nothing runs";
  startCommitted();
  stopAsync();
  EXPECT_EQ(engine->adoptCaptureSessionForNewTurn({}), std::nullopt);
  runAll();
  engine->armSyntheticCapture(Bytes(960, 1), 10, 1, {});
  start();
  runAll();
  EXPECT_EQ(engine->adoptCaptureSessionForNewTurn({}), std::nullopt);
}

TEST_F(VoiceEngineTest, StopsInFlightAreJoinedAndAnsweredWithOneProvenReceipt) {
  startCommitted();
  const CaptureGenerationReceipt owner{1, 1};
  stopAsync(owner);
  stopAsync();
  EXPECT_EQ(engine->stopCapture(), (EngineStopReceipt{EngineReadiness::complete, owner, std::nullopt}))
      << "a synchronous stop answers the in-flight receipt, still without a time";
  EXPECT_TRUE(stops.empty());
  runAll();
  ASSERT_EQ(stops.size(), 2U);
  EXPECT_EQ(stops[0].readiness, EngineReadiness::complete);
  EXPECT_EQ(stops[0].retiredCaptureReceipt, owner);
  ASSERT_TRUE(stops[0].stoppedAndDrainedAtMonotonicNanoseconds);
  EXPECT_EQ(stops[1], stops[0]);
  EXPECT_EQ(backend->retirementCount(), 1) << "the graph was stopped once";
  EXPECT_EQ(engine->currentCaptureReceipt(), (CaptureGenerationReceipt{1, 2})) << "the owner moved on at once";

  stopAsync(owner);
  ASSERT_EQ(stops.size(), 3U);
  EXPECT_EQ(stops[2], stops[0]) << "a repeated stop of a proven owner answers the same time";

  stopAsync(CaptureGenerationReceipt{7, 7});
  EXPECT_EQ(stops.back(), (EngineStopReceipt{EngineReadiness::incompleteRecovery, {7, 7}, std::nullopt}));

  const auto plain = engine->stopCapture();
  EXPECT_EQ(plain.readiness, EngineReadiness::complete);
  EXPECT_TRUE(plain.stoppedAndDrainedAtMonotonicNanoseconds);
  EXPECT_EQ(engine->currentCaptureReceipt(), (CaptureGenerationReceipt{1, 2})) << "nothing ran, nothing moved";
}

TEST_F(VoiceEngineTest, StoppingAnOwnerReplacedByAnAdoptionLeavesTheCaptureRunning) {
  startCommitted();
  ASSERT_TRUE(engine->adoptCaptureSessionForNewTurn({}));
  stopAsync(CaptureGenerationReceipt{1, 1});
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0], (EngineStopReceipt{EngineReadiness::incompleteRecovery, {1, 1}, std::nullopt}));
  EXPECT_TRUE(engine->isCapturing());
}

TEST_F(VoiceEngineTest, AStopWhileTheStartIsPendingCancelsItAndNeedsRecovery) {
  start();
  runAll();
  feed(2);
  stopAsync();
  runAll();
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].readiness, EngineReadiness::incompleteRecovery);
  EXPECT_TRUE(stops[0].stoppedAndDrainedAtMonotonicNanoseconds) << "the lane proved the stop";
  advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
  EXPECT_FALSE(engine->isCapturing());
}

// A microphone callback stuck inside delivery keeps the stop from being proven; the stop gives up at the bound.
TEST_F(VoiceEngineTest, ACallbackStuckInDeliveryLeavesTheStopUnprovenAfterTheBound) {
  startCommitted();
  std::mutex gateLock;
  std::condition_variable gate;
  bool inside = false;
  bool release = false;
  engine->onChunkWithMetadata = [&](ByteView, const CapturedPCMMetadata&) {
    std::unique_lock guard(gateLock);
    inside = true;
    gate.notify_all();
    gate.wait(guard, [&] { return release; });
  };
  // The resampler gives output for most buffers, not each: the device goes on until one is inside delivery.
  std::thread device([&] {
    for (std::uint64_t index = nextBuffer; index < nextBuffer + 10; ++index) {
      {
        std::lock_guard guard(gateLock);
        if (inside) return;
      }
      backend->deliverCallback(timedDeviceBuffer(index, clock.uptime()));
    }
  });
  {
    std::unique_lock guard(gateLock);
    ASSERT_TRUE(gate.wait_for(guard, testing::processBudget, [&] { return inside; }));
  }
  stopAsync();
  runAll();  // the drain wait runs out after 20 ms
  {
    std::lock_guard guard(gateLock);
    release = true;
  }
  gate.notify_all();
  device.join();
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].readiness, EngineReadiness::incompleteRecovery);
  EXPECT_EQ(stops[0].stoppedAndDrainedAtMonotonicNanoseconds, std::nullopt);
}

TEST_F(VoiceEngineTest, AnUnprovenLaneStopIsReportedWithoutATime) {
  EngineScript unprovable;
  unprovable.retireProven = false;
  backend->setDefaultScript(unprovable);
  startCommitted();
  stopAsync();
  runAll();
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].readiness, EngineReadiness::incompleteRecovery);
  EXPECT_EQ(stops[0].stoppedAndDrainedAtMonotonicNanoseconds, std::nullopt);
  start();
  runAll();
  EXPECT_EQ(starts.back(), EngineStartResult::failed({EngineFailureKind::restartRequired, {}})) << "the lane is poisoned";
}

TEST_F(VoiceEngineTest, AConfigurationChangeHandsTheAudioAroundItToTheNextOwner) {
  startCommitted();
  feed(2);
  backend->raiseConfigurationChange();
  // Buffers around the change are held by the device's gate until the lane resumes it.
  feed(2);
  runAll();
  ASSERT_EQ(routeChanges.size(), 1U);
  EXPECT_EQ(routeChanges[0], (VoiceEngine::CaptureRouteChangeEvent{false, CaptureGenerationReceipt{1, 1},
                                                                   CaptureGenerationReceipt{1, 2}}));
  feed(2);
  EXPECT_EQ(delivered, reference(nextBuffer));
  EXPECT_EQ(chunks.back().second.receipt(), (CaptureGenerationReceipt{1, 2}));
}

TEST_F(VoiceEngineTest, AStopInsideAConfigurationChangeNeedsRecovery) {
  startCommitted();
  backend->raiseConfigurationChange();
  laneQueue.runUntilIdle();  // accepted and resumed by the lane; the resumption has not reached main yet
  stopAsync();
  runAll();
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].readiness, EngineReadiness::incompleteRecovery) << "the audio around the change is missing";
  EXPECT_EQ(stops[0].retiredCaptureReceipt, (CaptureGenerationReceipt{1, 2}));
  EXPECT_TRUE(routeChanges.empty()) << "a resumption of a stopped capture is dropped";
}

TEST_F(VoiceEngineTest, AConfigurationChangeIsRefusedWhilePlaybackIsBusy) {
  startCommitted();
  playbackLaneIdle = false;
  backend->raiseConfigurationChange();
  runAll();
  EXPECT_TRUE(routeChanges.empty());
  EXPECT_EQ(engine->currentCaptureReceipt(), (CaptureGenerationReceipt{1, 1}));
}

TEST_F(VoiceEngineTest, ACaptureThatCannotResumeAfterAChangeIsStoppedAndDeclaredDead) {
  startCommitted();
  backend->raiseConfigurationChange();
  backend->stopRunningGraph();  // the device is gone by the time the lane tries to resume it
  runAll();
  EXPECT_FALSE(engine->isCapturing());
  EXPECT_TRUE(routeChanges.empty());
  ASSERT_EQ(deaths.size(), 1U);
  EXPECT_EQ(deaths[0].first, "direct_configuration_resume_failed");
  EXPECT_EQ(deaths[0].second, engine->currentCaptureReceipt());
}

// Checks run 1.0 s after the start and after every healthy check; a window of only silence, or without any chunk,
// earns one more check 1.4 s later.
TEST_F(VoiceEngineTest, TheWatchdogStopsACaptureThatDeliversNothingOrOnlySilence) {
  struct Case {
    const char* name;
    bool silentBuffers;
  };
  for (const Case& c : {Case{"no chunk", false}, Case{"only silence", true}}) {
    SCOPED_TRACE(c.name);
    makeEngine(48'000);
    starts.clear();
    deaths.clear();
    nextBuffer = 0;
    startCommitted();
    const auto committedAt = clock.uptime();
    feed(10, 0.0F);  // the resampler's delayed tail of the tone ends in this first window
    advance(committedAt + CaptureLivenessWatchdog::kFirstCheckDelay - clock.uptime());
    EXPECT_TRUE(engine->isCapturing()) << "the first window heard the tone";
    // Up to the second check, which hears only silence or nothing at all.
    if (c.silentBuffers) {
      feed(50, 0.0F);
    } else {
      advance(CaptureLivenessWatchdog::kFirstCheckDelay);
    }
    EXPECT_TRUE(engine->isCapturing()) << "one window without audio is not yet fatal";
    advance(CaptureLivenessWatchdog::kLaterCheckDelay - 1ms);
    EXPECT_TRUE(deaths.empty());
    advance(1ms);
    ASSERT_EQ(deaths.size(), 1U);
    EXPECT_EQ(deaths[0].first, "direct_capture_no_input");
    EXPECT_EQ(deaths[0].second, engine->currentCaptureReceipt()) << "the receipt after the stop";
    EXPECT_FALSE(engine->isCapturing());
  }
}

TEST_F(VoiceEngineTest, AConverterThatGivesUpOnANewFormatKillsTheCapture) {
  startCommitted();
  runBuilds = false;  // the resampler for the new format never finishes building
  AudioStreamFormat other{44'100, 1, AudioSampleFormat::float32, true};
  for (int i = 0; i < 9; ++i) {
    const auto begin = static_cast<std::uint64_t>(clock.uptime().count());
    backend->deliverCallback({deviceBuffer(0, 0.4F, other), MonotonicPCMSampleInterval{begin, begin + 20'000'000}});
    clock.advance(20ms);
  }
  runAll();
  ASSERT_EQ(deaths.size(), 1U);
  EXPECT_EQ(deaths[0].first, "direct_input_converter_failed");
  EXPECT_FALSE(engine->isCapturing());
}

TEST_F(VoiceEngineTest, SyntheticCaptureFeedsTheCapturePathOnItsPacedTimer) {
  std::vector<SyntheticCaptureReceipt> receipts;
  Bytes recording(1000);
  for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = static_cast<std::uint8_t>(i * 7);
  engine->armSyntheticCapture(recording, 10, 1, [&](SyntheticCaptureReceipt r) { receipts.push_back(r); });
  start();
  runAll();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0], EngineStartResult::startedWith(false));
  EXPECT_EQ(backend->attemptCount(), 0) << "no audio graph";
  for (int tick = 0; tick < 3; ++tick) advance(10ms);
  ASSERT_EQ(receipts.size(), 1U);
  EXPECT_EQ(receipts[0], (SyntheticCaptureReceipt{1000, 3}));
  EXPECT_EQ(delivered, recording);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].first, 480U);
  EXPECT_EQ(chunks[2].first, 40U);
  EXPECT_EQ(chunks[0].second.receipt(), (CaptureGenerationReceipt{1, 1}));

  start();
  runAll();
  EXPECT_EQ(starts.back(), EngineStartResult::startedWith(true)) << "a running synthetic capture is adopted";
  const auto stopped = engine->stopCapture();
  EXPECT_EQ(stopped.readiness, EngineReadiness::complete);
  EXPECT_TRUE(stopped.stoppedAndDrainedAtMonotonicNanoseconds);
}

TEST_F(VoiceEngineTest, AStopBeforeTheLastSyntheticChunkSuppressesTheCompletion) {
  int completions = 0;
  engine->armSyntheticCapture(Bytes(2000, 3), 10, 1, [&](SyntheticCaptureReceipt) { ++completions; });
  start();
  runAll();
  engine->stopCapture();
  advance(100ms);
  EXPECT_EQ(completions, 0);
  EXPECT_FALSE(engine->isCapturing());
}

TEST_F(VoiceEngineTest, StagedSyntheticCapturesServeSuccessiveStartsWhileTheMicrophoneIsDisabled) {
  engine->setPhysicalCaptureDisabled(true);
  Bytes first(960, 1);
  Bytes second(960, 2);
  engine->stageSyntheticCaptureQueue({{first, SyntheticCaptureSource::digest(first), 20, 1, {}},
                                      {second, SyntheticCaptureSource::digest(second), 20, 1, {}}});
  for (const Bytes* expected : {&first, &second}) {
    delivered.clear();
    start();
    runAll();
    advance(20ms);
    EXPECT_EQ(delivered, *expected);
    engine->stopCapture();
  }
  start();
  runAll();
  EXPECT_EQ(starts.back(), EngineStartResult::failed({EngineFailureKind::backend, "physical_capture_disabled"}));
}

// Ten virtual minutes of microphone audio with the application's 300 s limit: the application hands the capture
// to a new owner each time the limit is reported. Every converted byte reaches exactly one owner, in order, and
// what the engine holds on to does not grow with the length of the capture.
TEST_F(VoiceEngineTest, TenMinutesAcrossTwoCheckpointsDeliverEveryByteExactlyOnceInFlatMemory) {
  makeEngine(VoiceEngine::kApplicationCaptureByteLimit);
  ReferenceConversion expected(builds);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> bytesPerOwner;
  std::size_t mismatches = 0;
  engine->onChunkWithMetadata = [&](ByteView pcm, const CapturedPCMMetadata& metadata) {
    expected.convertThrough(nextBuffer);
    const Bytes& stream = expected.bytes();
    if (stream.size() < pcm.size() || !std::equal(pcm.begin(), pcm.end(), stream.begin())) ++mismatches;
    expected.consume(std::min(stream.size(), pcm.size()));
    bytesPerOwner[{metadata.captureGeneration, metadata.ownerGeneration}] += pcm.size();
  };
  engine->onCaptureLimitReached = [&](CaptureGenerationReceipt receipt) {
    limits.push_back(receipt);
    ASSERT_TRUE(engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; }));
  };
  startCommitted();
  auto heapInUse = [] { return static_cast<std::int64_t>(mallinfo2().uordblks); };
  std::int64_t heapAfterFirstMinute = 0;
  constexpr int kSeconds = 601;  // just past the second limit
  for (int second = 0; second < kSeconds; ++second) {
    feed(50);
    if (second == 60) heapAfterFirstMinute = heapInUse();
  }
  const std::int64_t heapGrowth = heapInUse() - heapAfterFirstMinute;
  EXPECT_EQ(mismatches, 0U);
  ASSERT_EQ(limits.size(), 2U);
  EXPECT_EQ(limits[0], (CaptureGenerationReceipt{1, 1}));
  EXPECT_EQ(limits[1], (CaptureGenerationReceipt{2, 2}));
  EXPECT_EQ((bytesPerOwner[{1, 1}]), VoiceEngine::kApplicationCaptureByteLimit);
  EXPECT_EQ((bytesPerOwner[{2, 2}]), VoiceEngine::kApplicationCaptureByteLimit);
  EXPECT_GT((bytesPerOwner[{3, 3}]), 0U);
  expected.convertThrough(nextBuffer);
  EXPECT_TRUE(expected.bytes().empty()) << "every converted byte was delivered";
  EXPECT_LT(heapGrowth, 1 << 20) << "bytes of heap gained over nine minutes";
  EXPECT_TRUE(deaths.empty());
}

}  // namespace
}  // namespace roridud
