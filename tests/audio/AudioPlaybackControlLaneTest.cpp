/*
 * Tests the lane that queues PCM for a playback backend and reports how a generation of buffers
 * ends. An enqueue opens a generation or joins the current one, the backend plays the buffers, and
 * the end comes as a drain, a stop or a failure. Both executors and the clock are run by hand, so
 * a test can place an event between a request and the job that carries it out. A mute receipt
 * proves silence; when a stop cannot prove it the lane is poisoned and refuses buffers. The last
 * test checks on which thread the lane is let go.
 */
#include "audio/AudioPlaybackControlLane.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/PlaybackConfigurationChangePolicy.hpp"
#include "platform/sim/ScriptedAudioPlaybackBackend.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using PlaybackLane = AudioPlaybackControlLane;
using FailureKind = PlaybackLane::EnqueueFailure::Kind;

// This is 2 * 1024 * 1024 bytes. It is even, so buffers of whole 16-bit samples can fill it
// exactly.
constexpr std::size_t kHighWater = 2'097'152;

// Every terminal the owner saw, in order, tagged by kind.
struct Terminal {
  std::string kind;  // "drained", "failed"
  std::uint64_t generation = 0;
  std::optional<std::string> sampleReceiptID;
  std::string reason;
  std::optional<PlaybackMuteReceipt> receipt;
  bool audible = false;
};

// Owns the lane, its scripted backend and the two executors, and records what the lane reports.
// The lane's callbacks capture this, so they write straight into the vectors below.
class AudioPlaybackControlLaneTest : public ::testing::Test {
 public:
  AudioPlaybackControlLaneTest() {
    lane->setOnFirstAudibleSample([this](PlaybackLane::Generation g, std::optional<std::string> id, std::uint64_t at) {
      firstSamples.push_back({g.rawValue, at});
      firstSampleIDs.push_back(id);
    });
    lane->setOnDrained([this](PlaybackLane::Generation g, std::optional<std::string> id, bool audible, PlaybackMuteReceipt r) {
      terminals.push_back({"drained", g.rawValue, id, {}, r, audible});
    });
    lane->setOnFailed(
        [this](PlaybackLane::Generation g, std::optional<std::string> id, std::string reason, std::optional<PlaybackMuteReceipt> r) {
          terminals.push_back({"failed", g.rawValue, id, std::move(reason), r, false});
        });
  }

  void runAll() {
    // Jobs on one executor can post to the other, so both run until a pass finds nothing to do.
    // The sum makes both run in each pass, where a logical or would skip the second whenever the
    // first had work.
    while (laneQueue.runUntilIdle() + main.runUntilIdle() > 0) {
    }
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    runAll();
  }
  // Goes straight to the lane without running its queue, so the admission result is known before
  // the backend has seen the buffer. Tests call runAll when the buffer should reach the backend.
  PlaybackLane::EnqueueResult enqueue(std::size_t bytes, std::optional<std::string> receipt = "receipt-1",
                              std::optional<std::string> correlation = std::nullopt) {
    return lane->enqueue(Bytes(bytes, 0x10), std::move(correlation), std::move(receipt));
  }
  void stop() {
    // Records the answer when it comes. Nothing is run here, so two calls in a row leave two
    // waiters on the same stop.
    lane->stop([this](PlaybackLane::StopResult result) { stopResults.push_back(result); });
  }
  [[nodiscard]] std::uint64_t now() const { return static_cast<std::uint64_t>(clock.uptime().count()); }
  [[nodiscard]] std::map<std::uint64_t, int> terminalsPerGeneration() const {
    std::map<std::uint64_t, int> counts;
    for (const auto& terminal : terminals) ++counts[terminal.generation];
    return counts;
  }

  ManualClock clock;
  ManualExecutor laneQueue;
  ManualExecutor main;
  std::shared_ptr<ScriptedAudioPlaybackBackend> backend = std::make_shared<ScriptedAudioPlaybackBackend>(clock);
  // The lane takes the backend, the queue and the clock, and its poster uses main, so those
  // members are declared first.
  std::shared_ptr<PlaybackLane> lane =
      PlaybackLane::make(backend, kHighWater, laneQueue, clock, [this](Job job) { main.post(std::move(job)); });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> firstSamples;
  std::vector<std::optional<std::string>> firstSampleIDs;
  std::vector<Terminal> terminals;
  std::vector<PlaybackLane::StopResult> stopResults;
};

TEST_F(AudioPlaybackControlLaneTest, RefusesInvalidPCMWithoutOpeningAGeneration) {
  // Zero bytes and odd counts are refused. The valid buffer of 2 bytes afterwards gets generation
  // 1, so the three refusals used up no number.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4801}}) {
    const auto result = enqueue(bytes);
    ASSERT_TRUE(std::holds_alternative<PlaybackLane::EnqueueFailure>(result)) << bytes;
    EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(result).kind, FailureKind::invalidPCM);
  }
  EXPECT_TRUE(lane->isIdle());
  EXPECT_EQ(std::get<PlaybackLane::EnqueueReceipt>(enqueue(2)).generation.rawValue, 1u);
}

TEST_F(AudioPlaybackControlLaneTest, AdmitsUpToTheHighWaterMarkAndNoMore) {
  // The first buffer leaves room for exactly 2 bytes, which the second one takes. The third is
  // refused with the mark itself as the queued amount, and the count stays as it was.
  const auto first = std::get<PlaybackLane::EnqueueReceipt>(enqueue(kHighWater - 2));
  EXPECT_TRUE(first.beganGeneration);
  const auto second = std::get<PlaybackLane::EnqueueReceipt>(enqueue(2));
  EXPECT_FALSE(second.beganGeneration);
  EXPECT_EQ(second.queuedBytes, kHighWater);
  const auto refused = std::get<PlaybackLane::EnqueueFailure>(enqueue(2));
  EXPECT_EQ(refused, (PlaybackLane::EnqueueFailure{FailureKind::highWater, kHighWater}));
  EXPECT_EQ(lane->activeQueuedBytes(), kHighWater);

  runAll();
  backend->playBackOldest();
  runAll();
  EXPECT_EQ(lane->activeQueuedBytes(), 2u) << "a played-back buffer frees its bytes";
  // With 2 bytes still queued, a buffer of the mark less 2 fits again to the byte.
  EXPECT_TRUE(std::holds_alternative<PlaybackLane::EnqueueReceipt>(enqueue(kHighWater - 2)));
}

TEST_F(AudioPlaybackControlLaneTest, AnOversizedFirstBufferLeavesTheLaneIdleAndBurnsItsGeneration) {
  ASSERT_TRUE(std::holds_alternative<PlaybackLane::EnqueueReceipt>(enqueue(4800)));
  runAll();
  backend->renderAudibleSample(now());
  backend->playBackOldest();
  runAll();
  ASSERT_TRUE(lane->isIdle());

  // The refusal reports 0 queued bytes because the first generation has drained. It still consumed
  // generation 2, so the next buffer gets 3; invalid PCM, in contrast, uses up no number.
  EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(enqueue(kHighWater + 2)),
            (PlaybackLane::EnqueueFailure{FailureKind::highWater, 0}));
  EXPECT_TRUE(lane->isIdle());
  EXPECT_EQ(std::get<PlaybackLane::EnqueueReceipt>(enqueue(4800)).generation.rawValue, 3u);
  // A mark of 1000 bytes is raised to the lane's minimum.
  EXPECT_EQ(PlaybackLane::make(backend, 1000, laneQueue, clock, [](Job) {})->highWaterBytes(), PlaybackLane::kMinimumHighWaterBytes);
}

TEST_F(AudioPlaybackControlLaneTest, BuffersOfAGenerationShareOneSampleReceipt) {
  ASSERT_TRUE(std::holds_alternative<PlaybackLane::EnqueueReceipt>(enqueue(480, "a")));
  // The open generation belongs to "a", so a buffer for "b" cannot join it. With neither
  // identifier given there is nothing to match "a" either, so the last enqueue is refused as well.
  EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(enqueue(480, "b")).kind, FailureKind::sampleReceiptMismatch);
  // An absent sample receipt identifier compares by the correlation identifier.
  EXPECT_TRUE(std::holds_alternative<PlaybackLane::EnqueueReceipt>(enqueue(480, std::nullopt, "a")));
  EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(enqueue(480, std::nullopt, std::nullopt)).kind,
            FailureKind::sampleReceiptMismatch);
}

TEST_F(AudioPlaybackControlLaneTest, ADrainedGenerationReportsItsFirstSampleAndMuteReceiptOnce) {
  enqueue(4800);
  enqueue(4800);
  runAll();
  ASSERT_EQ(backend->scheduled().size(), 2u);
  EXPECT_TRUE(backend->scheduled()[0].beginsGeneration);
  EXPECT_FALSE(backend->scheduled()[1].beginsGeneration);
  // The first number of the identity belongs to the graph and the second is the generation. Later
  // tests see {1, 2} when a graph is kept and {2, 2} when it was replaced.
  EXPECT_EQ(backend->scheduled()[0].identity, (PlaybackRenderIdentity{1, 1}));

  // Two audible samples are rendered, but the owner hears of the first alone, with its own time of
  // now() + 7.
  backend->renderAudibleSample(now() + 7);
  backend->renderAudibleSample(now() + 9);
  backend->playBackOldest();
  runAll();
  // One of the two buffers is still outstanding, so the generation is not over yet.
  EXPECT_TRUE(terminals.empty());
  backend->playBackOldest();
  runAll();

  ASSERT_EQ(firstSamples.size(), 1u);
  EXPECT_EQ(firstSamples[0], (std::pair<std::uint64_t, std::uint64_t>{1, now() + 7}));
  EXPECT_EQ(firstSampleIDs[0], "receipt-1");
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].kind, "drained");
  EXPECT_TRUE(terminals[0].audible);
  EXPECT_EQ(terminals[0].receipt, (PlaybackMuteReceipt{1, now()}));
  EXPECT_TRUE(lane->isIdle());
  EXPECT_TRUE(backend->retirements().empty()) << "a natural drain keeps the graph for the next generation";

  // The idle suspend comes 2 s after the proven stop, unless playback resumed meanwhile.
  advance(1900ms);
  EXPECT_EQ(backend->suspendCount(), 0);
  advance(100ms);
  EXPECT_EQ(backend->suspendCount(), 1);
  enqueue(480, "receipt-2");
  runAll();
  // Generation 2 plays on graph 1, so neither the drain nor the idle suspend has cost the graph.
  EXPECT_EQ(backend->scheduled().back().identity, (PlaybackRenderIdentity{1, 2}));
}

TEST_F(AudioPlaybackControlLaneTest, AStopAnswersEveryWaiterWithOneMuteReceiptAndEndsTheGenerationOnce) {
  enqueue(4800);
  runAll();
  backend->renderAudibleSample(now());
  stop();
  stop();
  // The stop has not run on the lane's queue yet, but it already closes admission. Otherwise a
  // buffer could slip in between the request and the stop.
  EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(enqueue(480)).kind, FailureKind::stopInProgress);
  runAll();
  ASSERT_EQ(stopResults.size(), 2u);
  EXPECT_EQ(stopResults[0], PlaybackLane::StopResult::mutedWith({1, now()}));
  // Both waiters get the same receipt from the one stop of the backend.
  EXPECT_EQ(stopResults[1], stopResults[0]);
  EXPECT_TRUE(terminals.empty()) << "stop waiters, not the owner, learn the end of a stopped generation";
  EXPECT_EQ(backend->stopCount(), 1);

  // The buffers that the stop flushed now report as played back. They belong to a generation that
  // has ended, so the lane stays idle and no drain is announced.
  backend->replayFlushedCompletions();
  runAll();
  EXPECT_TRUE(terminals.empty()) << "late played-back reports change nothing";
  EXPECT_TRUE(lane->isIdle());
  advance(PlaybackLane::kIdleSuspendDelay);
  EXPECT_EQ(backend->suspendCount(), 1);
}

TEST_F(AudioPlaybackControlLaneTest, AStopWhileIdleReportsTheLastIssuedGeneration) {
  stop();
  runAll();
  // No generation has been opened yet, so the receipt carries 0. After the first one has drained,
  // an idle stop carries 1.
  EXPECT_EQ(stopResults.at(0), PlaybackLane::StopResult::mutedWith({0, now()}));
  enqueue(480);
  runAll();
  backend->playBackOldest();
  runAll();
  stop();
  runAll();
  EXPECT_EQ(stopResults.at(1), PlaybackLane::StopResult::mutedWith({1, now()}));
}

TEST_F(AudioPlaybackControlLaneTest, AStopDuringTheNaturalDrainStopIsAnsweredByIt) {
  enqueue(480);
  runAll();
  // The script asks for a stop while the backend is already stopping for the natural drain. The
  // request joins that stop, so the backend is stopped once and the waiter gets its receipt.
  backend->setDuringNextStop([this] { stop(); });
  backend->playBackOldest();
  runAll();
  ASSERT_EQ(stopResults.size(), 1u);
  EXPECT_EQ(stopResults[0], PlaybackLane::StopResult::mutedWith({1, now()}));
  EXPECT_TRUE(terminals.empty()) << "onDrained is not called when a waiter took the result";
  EXPECT_EQ(backend->stopCount(), 1);
}

TEST_F(AudioPlaybackControlLaneTest, AnUnprovenStopPoisonsTheLaneForGood) {
  enqueue(480);
  runAll();
  backend->setStopFails(true);
  stop();
  runAll();
  ASSERT_EQ(stopResults.size(), 1u);
  EXPECT_EQ(stopResults[0], PlaybackLane::StopResult::failed(1, ScriptedAudioPlaybackBackend::kErrorDescription));
  EXPECT_TRUE(lane->isPoisoned());
  // The single true means that the graph was retired into quarantine, as nothing proved that it
  // had gone silent.
  EXPECT_EQ(backend->retirements(), std::vector<bool>{true});

  EXPECT_EQ(std::get<PlaybackLane::EnqueueFailure>(enqueue(480)).kind, FailureKind::poisoned);
  stop();
  runAll();
  // A stop on a poisoned lane is still answered. It repeats the original error behind a prefix, so
  // the caller can tell the old failure from a new one.
  EXPECT_EQ(stopResults.at(1),
            PlaybackLane::StopResult::failed(1, std::string("poisoned_") + ScriptedAudioPlaybackBackend::kErrorDescription));
  advance(10s);
  // No proven stop took place, so the idle suspend is not scheduled, however long the clock runs.
  EXPECT_EQ(backend->suspendCount(), 0);
}

// Only a proof of silence lifts the poison (a frozen output that died later); news that proves nothing does not.
TEST_F(AudioPlaybackControlLaneTest, APoisonedLaneTakesBuffersAgainOnceTheBackendProvesTheMuteLate) {
  std::vector<PlaybackMuteReceipt> lateProofs;
  lane->setOnMuteProvenLate([&](PlaybackMuteReceipt receipt) { lateProofs.push_back(receipt); });
  enqueue(480);
  runAll();
  backend->setStopFails(true);
  stop();
  runAll();
  ASSERT_TRUE(lane->isPoisoned());

  // The backend reports here without proving silence, so the poison stays and the owner is not
  // told.
  ASSERT_TRUE(backend->reportLateMuteProof(now(), false));
  runAll();
  EXPECT_TRUE(lane->isPoisoned());
  EXPECT_TRUE(lateProofs.empty());

  backend->setStopFails(false);
  // The clock moves on before the proof, so the expected receipt shows that it carries the time of
  // the proof and not that of the failed stop.
  advance(3s);
  ASSERT_TRUE(backend->reportLateMuteProof(now(), true));
  runAll();
  EXPECT_FALSE(lane->isPoisoned());
  EXPECT_EQ(lateProofs, (std::vector<PlaybackMuteReceipt>{{1, now()}}));
  const auto next = std::get<PlaybackLane::EnqueueReceipt>(enqueue(480, "receipt-2"));
  EXPECT_EQ(next.generation.rawValue, 2u);
  runAll();
  // The failed stop retired graph 1, so generation 2 starts on graph 2.
  EXPECT_EQ(backend->scheduled().back().identity, (PlaybackRenderIdentity{2, 2})) << "on a new graph";
  backend->playBackOldest();
  runAll();
  EXPECT_EQ(terminals.back().kind, "drained");
  EXPECT_EQ(terminals.back().generation, 2u);
}

TEST_F(AudioPlaybackControlLaneTest, AnUnprovenNaturalDrainStopFailsTheGenerationWithoutReceipt) {
  enqueue(480);
  runAll();
  backend->setStopFails(true);
  backend->playBackOldest();
  runAll();
  ASSERT_EQ(terminals.size(), 1u);
  // The reason joins a prefix for the stage with the backend's own description, which tells this
  // failure apart from a stop that somebody asked for.
  EXPECT_EQ(terminals[0].reason, std::string("natural_drain_stop_") + ScriptedAudioPlaybackBackend::kErrorDescription);
  EXPECT_FALSE(terminals[0].receipt);
  EXPECT_TRUE(lane->isPoisoned());
}

// Failures of a generation: each ends it once with onFailed; forced quarantine poisons the lane even when the
// mute was proven, and the owner still gets the receipt.
TEST_F(AudioPlaybackControlLaneTest, GenerationFailuresEndOnceAndPoisonWhenTheGraphIsQuarantined) {
  // One way to make a generation fail: provoke drives the fixture until the failure has been
  // reported, and reason is the text that the owner must get.
  struct Case {
    const char* name;
    std::function<void(AudioPlaybackControlLaneTest&)> provoke;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"schedule error",
       [](AudioPlaybackControlLaneTest& t) {
         // The expected reason ends in the error description, the last value here, and not in the
         // middle one.
         t.backend->failNextSchedule({10, "schedule_std::runtime_error", ScriptedAudioPlaybackBackend::kErrorDescription});
         t.enqueue(4800);
         t.runAll();
       },
       std::string("schedule_") + ScriptedAudioPlaybackBackend::kErrorDescription},
      {"render identity moved",
       [](AudioPlaybackControlLaneTest& t) {
         t.enqueue(4800);
         // The enqueue has only posted its job, so the override is in place before the buffer is
         // scheduled. The first buffer gets graph 1 and the second graph 7, and a generation must
         // not change graphs halfway.
         t.backend->overrideNextGraphEpoch(1);
         t.runAll();
         t.backend->overrideNextGraphEpoch(7);
         t.enqueue(4800);
         t.runAll();
       },
       "render_identity_changed"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    AudioPlaybackControlLaneTest& t = *this;
    t.terminals.clear();
    // A poisoned lane would refuse the next case, so the backend and the lane are rebuilt for it.
    // Generation numbers start over as well, which is why both cases expect a receipt for
    // generation 1.
    t.backend = std::make_shared<ScriptedAudioPlaybackBackend>(t.clock);
    t.lane = PlaybackLane::make(t.backend, kHighWater, t.laneQueue, t.clock, [&t](Job job) { t.main.post(std::move(job)); });
    t.lane->setOnFailed([&t](PlaybackLane::Generation g, std::optional<std::string> id, std::string reason,
                             std::optional<PlaybackMuteReceipt> r) {
      t.terminals.push_back({"failed", g.rawValue, id, std::move(reason), r, false});
    });
    testCase.provoke(t);
    ASSERT_EQ(t.terminals.size(), 1u);
    EXPECT_EQ(t.terminals[0].reason, testCase.reason);
    EXPECT_EQ(t.terminals[0].sampleReceiptID, "receipt-1");
    EXPECT_EQ(t.terminals[0].receipt, (PlaybackMuteReceipt{1, t.now()}));
    EXPECT_TRUE(t.lane->isPoisoned());
    EXPECT_EQ(t.backend->retirements(), std::vector<bool>{true});
    // Ten seconds is well past the 2500 ms after which a silent output counts as stalled.
    t.advance(10s);
    EXPECT_EQ(t.terminals.size(), 1u) << "the watchdog of a failed generation stays quiet";
  }
}

// The watchdog counts from the output's last sign of life, over the whole generation: an output that takes long
// to start but keeps answering is not stalled, one that falls silent after its first sample is. The stall's stop
// proves the mute, so the graph is retired cleanly and the lane plays again.
TEST_F(AudioPlaybackControlLaneTest, TheRenderStallWatchdogFollowsTheOutputsSignsOfLifeForTheWholeGeneration) {
  enqueue(4800);
  enqueue(4800);
  runAll();
  // Four steps of 2 s make 8 s without an audible sample, far beyond the limit of 2500 ms. A sign
  // of life at the end of a step restarts the count, so it does not get past 2 s.
  for (int step = 0; step < 4; ++step) {
    advance(2s);
    backend->reportRenderProgress();
    runAll();
  }
  backend->renderAudibleSample(now());
  runAll();
  ASSERT_EQ(firstSamples.size(), 1u);
  // The second buffer stays outstanding, so the generation is still open and can stall. The count
  // starts again here: 2499 ms pass quietly and the next millisecond fails it.
  backend->playBackOldest();
  runAll();
  advance(2499ms);
  EXPECT_TRUE(terminals.empty()) << "the last sign of life was the played-back buffer";
  advance(1ms);
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].reason, "render_stalled");
  EXPECT_EQ(terminals[0].receipt, (PlaybackMuteReceipt{1, now()}));
  EXPECT_FALSE(lane->isPoisoned()) << "a proven mute quarantines nothing";
  // The single false stands for a graph retired without quarantine, so the lane takes the next
  // buffer.
  EXPECT_EQ(backend->retirements(), std::vector<bool>{false});
  advance(10s);
  EXPECT_EQ(terminals.size(), 1u);

  // An unproven stop after a stall does quarantine the graph and poison the lane.
  enqueue(4800);
  runAll();
  backend->setStopFails(true);
  advance(2500ms);
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_EQ(terminals[1].reason, "render_stalled");
  EXPECT_FALSE(terminals[1].receipt);
  EXPECT_TRUE(lane->isPoisoned());
}

TEST_F(AudioPlaybackControlLaneTest, RouteChangesFailOnlyWhenTheHardwareMovedOrTheGraphStopped) {
  const PlaybackHardwareRouteFingerprint speakers{1, 2, 48000, 48000, 1, 2};
  PlaybackHardwareRouteFingerprint headphones = speakers;
  headphones.outputDevice = 3;

  enqueue(4800);
  runAll();
  // The arguments are the route before, the route now and whether the graph still runs. The same
  // route on a running graph leaves the generation alone.
  backend->raiseConfigurationChange(speakers, speakers, true);
  runAll();
  EXPECT_TRUE(terminals.empty()) << "a graph-local change is consumed";

  backend->raiseConfigurationChange(speakers, headphones, true);
  runAll();
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].reason, "route_changed");
  EXPECT_EQ(terminals[0].receipt, (PlaybackMuteReceipt{1, now()}));
  EXPECT_TRUE(lane->isIdle()) << "a route change retires the graph without quarantine";
  EXPECT_EQ(backend->retirements(), std::vector<bool>{false});
  // The retired graph is not reaped at once but after a delay, which the clock passes here.
  advance(PlaybackLane::kRetiredGraphReapDelay);
  EXPECT_EQ(backend->reapCount(), 1);

  enqueue(4800, "receipt-2");
  runAll();
  EXPECT_EQ(backend->scheduled().back().identity, (PlaybackRenderIdentity{2, 2})) << "a fresh graph";
  // The route is the same but the graph has stopped, so the reason is engine_stopped and not
  // route_changed.
  backend->raiseConfigurationChange(speakers, speakers, false);
  runAll();
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_EQ(terminals[1].reason, "engine_stopped");
  // Two failures in a row leave one terminal for either generation, so the second did not end the
  // first again.
  EXPECT_EQ(terminalsPerGeneration(), (std::map<std::uint64_t, int>{{1, 1}, {2, 1}}));
}

TEST_F(AudioPlaybackControlLaneTest, ARouteChangeAfterTheDrainRetiresTheIdleGraph) {
  const PlaybackHardwareRouteFingerprint speakers{1, 2, 48000, 48000, 1, 2};
  enqueue(480);
  runAll();
  backend->playBackOldest();
  runAll();
  ASSERT_TRUE(lane->isIdle());
  // The lane asks for a retirement without quarantine, recorded as false below, but the backend
  // quarantines the graph anyway. That outcome is what poisons the lane.
  backend->setRetirementQuarantines(true);
  backend->raiseConfigurationChange(speakers, std::nullopt, false);
  runAll();
  EXPECT_EQ(backend->retirements(), std::vector<bool>{false});
  EXPECT_TRUE(lane->isPoisoned()) << "an idle graph that could not be retired cleanly poisons the lane";
  EXPECT_EQ(terminals.size(), 1u) << "the drained generation keeps its one terminal";
}

TEST(PlaybackConfigurationChangePolicyTest, FollowsTheDispositionTable) {
  using D = PlaybackConfigurationChangeDisposition;
  const PlaybackHardwareRouteFingerprint a{1, 2, 48000, 48000, 1, 2};
  PlaybackHardwareRouteFingerprint b = a;
  // A different sample rate on the same devices is enough to count as a moved route.
  b.outputSampleRate = 44100;
  struct Row {
    std::optional<PlaybackHardwareRouteFingerprint> baseline, current;
    bool running;
    D expected;
  };
  // When both routes are known, a difference means routeChanged whether or not the graph runs, and
  // equal routes leave it to the running flag. When the current route is unknown, a running graph
  // is graphLocal and a stopped one routeChanged. A missing baseline with a known current route is
  // graphLocal in both cases, as there is nothing to compare with.
  const Row rows[] = {
      {std::nullopt, a, true, D::graphLocal},          {std::nullopt, a, false, D::graphLocal},
      {std::nullopt, std::nullopt, true, D::graphLocal}, {std::nullopt, std::nullopt, false, D::routeChanged},
      {a, std::nullopt, true, D::graphLocal},          {a, std::nullopt, false, D::routeChanged},
      {a, a, true, D::graphLocal},                     {a, a, false, D::engineStopped},
      {a, b, true, D::routeChanged},                   {a, b, false, D::routeChanged},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PlaybackConfigurationChangePolicy::disposition(row.baseline, row.current, row.running), row.expected);
  }
}

// The lane's queue, with a moment chosen by the test inside the next post.
class QueueWithAMomentInPost final : public Executor {
 public:
  void post(Job job) override {
    // The exchange clears the hook before it is called, so it runs once, even if it posts to this
    // queue itself. It runs ahead of the job being queued, while the poster still holds whatever
    // it captured.
    if (auto moment = std::exchange(duringNextPost, nullptr)) moment();
    jobs.post(std::move(job));
  }
  std::function<void()> duringNextPost;
  ManualExecutor jobs;
};

// The owner lets go of the lane while the backend reports from a thread of its own (a sound server's loop). The
// reference the callback took must not be the last one dropped there: the lane would be destroyed on that thread
// with the backend it holds, which joins that very thread as it goes. It is let go on the lane's queue, and the
// report, whose owner is gone, is dropped.
TEST(AudioPlaybackControlLaneLifetime, AnOwnerLettingGoDuringABackendReportReleasesTheLaneOnItsQueue) {
  ManualClock clock;
  QueueWithAMomentInPost queue;
  ManualExecutor main;
  auto backend = std::make_shared<ScriptedAudioPlaybackBackend>(clock);
  // The pointer is moved into the lane on the next line, so the test keeps a plain reference. It
  // is valid only as long as the lane keeps the backend alive, hence no use of it after the lane
  // is gone.
  ScriptedAudioPlaybackBackend& device = *backend;
  auto lane = PlaybackLane::make(std::move(backend), kHighWater, queue, clock, [&](Job job) { main.post(std::move(job)); });
  int firstSamples = 0;
  lane->setOnFirstAudibleSample([&](PlaybackLane::Generation, std::optional<std::string>, std::uint64_t) { ++firstSamples; });
  ASSERT_TRUE(std::holds_alternative<PlaybackLane::EnqueueReceipt>(lane->enqueue(Bytes(4'800, 0x10), "c", "r")));
  queue.jobs.runUntilIdle();
  ASSERT_EQ(device.pendingCount(), 1U);

  // A weak pointer lets the test see when the lane is destroyed without keeping it alive.
  const std::weak_ptr<PlaybackLane> watched = lane;
  // The owner's reference goes while the backend's report is being posted, so the reference taken
  // by the callback is the last one left.
  queue.duringNextPost = [&] { lane.reset(); };
  std::thread soundServerLoop([&] { device.renderAudibleSample(1'000); });
  // Joining first makes the check below see the finished callback, with no race on the lane
  // pointer.
  soundServerLoop.join();
  EXPECT_FALSE(watched.expired()) << "the lane was destroyed inside the backend's callback";

  // Running the queued job gives up the last reference, so the lane is destroyed here, on the
  // thread that runs its queue. The main executor runs afterwards to show that the sample was not
  // passed on.
  queue.jobs.runUntilIdle();
  main.runUntilIdle();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(firstSamples, 0) << "a report for a lane nobody holds reaches no one";
}

}  // namespace
}  // namespace roridud
