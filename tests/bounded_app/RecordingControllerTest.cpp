// A recording through the real bridge, runtime and encrypted segment store, with the application around it
// scripted: the start staged from a voice turn and bound to a fresh capture, a five-minute checkpoint that seals
// the segment and carries the capture into the next one, the stop that seals the last segment after an exact
// capture stop; then the refusals of a capture start, the seals' proofs, the rotation's device digest and the
// consumption of answers the application must not trust.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <type_traits>

#include "ConversationHostDouble.hpp"
#include "RecordingHostDouble.hpp"
#include "base/DictationKeyName.hpp"
#include "base/async/SerialQueue.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "bounded/app/BoundedRecordingDictationNeighbour.hpp"
#include "bounded_bridge/RecordingTestSupport.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {
namespace {

using testing::pumpUntil;
using Phase = BoundedRecordingBridgePhase;
using Status = BoundedSessionArbiter::PrivacyPillStatus;

// The bridge's lane is one serial queue, as the application's is, or a thread per job, on which an operation can
// meet another one still in flight.
template <class Lane>
struct LaneRig {
  ManualExecutor main;
  testing::RecordingHostDouble host{main};
  testing::StoreRig store;
  testing::CountingIdentities identities;
  testing::ManualClock clock;
  Lane lane;
  std::shared_ptr<BoundedRecordingAppController> controller = BoundedRecordingAppController::make(host, main, lane);
  std::unique_ptr<BoundedRecordingAppBridge> bridge;

  LaneRig()
    requires std::is_same_v<Lane, SerialQueue>
      : lane("bounded-recording-test-lane") {
    attach();
  }
  LaneRig()
    requires(!std::is_same_v<Lane, SerialQueue>)
  {
    attach();
  }
  void attach() {
    bridge = std::make_unique<BoundedRecordingAppBridge>(testing::initialState(controller->authority()),
                                                         controller->ports(), *store.store, identities.source(),
                                                         clock.clock());
    controller->attachBridge(bridge.get());
  }
  ~LaneRig() {
    if constexpr (std::is_same_v<Lane, SerialQueue>) {
      lane.sync([] {});
    } else {
      // A port still waiting for main gives up, so that every job returns before what it reaches goes.
      controller->shutDown();
      lane.join();
    }
  }

  // A recording started from the scripted voice turn, bound and accepted.
  void startRecording() {
    ASSERT_TRUE(controller->startFromVoiceTurn(host.turn, PrivacyEffectPermit{3}, "result-1"));
    ASSERT_TRUE(pumpUntil(main, [&] { return !controller->startInFlight(); }));
  }
  // Lets the lane finish what it holds (answering its ports from main meanwhile), then runs main dry.
  void settle() {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    lane.post([reached] { reached->store(true); });
    pumpUntil(main, [&] { return reached->load(); });
    main.runUntilIdle();
  }
};
using Rig = LaneRig<SerialQueue>;

// A new voice turn of the host, current with its pending dictation.
void newVoiceTurn(testing::RecordingHostDouble& host) {
  host.turn = TurnReference{*Uuid::parse("00000000-0000-4000-8000-000000000002"), 1, TurnMode::dictate};
  host.activeTurn = host.pendingDictation = host.turn;
}

TEST(RecordingController, AVoiceTurnRecordsCheckpointsEveryFiveMinutesAndStopsIntoSealedEncryptedSegments) {
  Rig rig;
  rig.startRecording();
  auto& c = *rig.controller;
  ASSERT_EQ(c.phase(), Phase::recording) << rig.host.lastStatus();
  ASSERT_TRUE(c.binding());
  EXPECT_EQ(c.binding()->segment, c.segment());
  EXPECT_EQ(c.binding()->physicalDeviceUIDDigest, boundedRecordingDeviceUIDDigest("alsa_input.mic"));
  EXPECT_EQ(rig.host.delivered, std::vector<TurnReference>{rig.host.turn});
  EXPECT_FALSE(c.pendingStart());
  EXPECT_TRUE(c.sessionStartObserved());
  EXPECT_TRUE(rig.host.ingressOpen);
  EXPECT_EQ(rig.host.lastStatus(), "本地加密录音中 · Privacy Pill 可停止");
  ASSERT_TRUE(rig.host.pillShown);
  EXPECT_EQ(rig.host.pills.back()->status, Status::recording);
  EXPECT_TRUE(rig.host.pills.back()->microphoneOn);

  // Five minutes on: the tick checkpoints, the segment's PCM is sealed and capture continues into the next.
  const auto first = *c.segment();
  rig.host.capture(48'000);
  rig.clock.ms->store(rig.bridge->snapshot().nextFiveMinuteCheckpointAt->milliseconds);
  c.tick();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.segment() && c.segment()->ordinal == first.ordinal + 1; }));
  rig.settle();
  EXPECT_EQ(c.phase(), Phase::recording);
  ASSERT_TRUE(c.binding());
  EXPECT_EQ(c.binding()->segment, *c.segment());
  EXPECT_FALSE(c.continuation());
  EXPECT_EQ(rig.bridge->snapshot().durableSegmentCount, 1);
  EXPECT_TRUE(rig.host.capturing) << "a checkpoint never stops the microphone";

  // The pill's stop seals the last segment after an exact stop and ends the session.
  rig.host.capture(2'400);
  c.stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
  rig.settle();
  EXPECT_FALSE(c.sessionID());
  EXPECT_FALSE(c.binding());
  EXPECT_FALSE(c.privacyPermit());
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_FALSE(rig.host.ingressOpen);
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_EQ(rig.store.segmentFiles(), 2u);
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(rig.host.sessionEvents.events, (std::vector<Event>{{"session.started", ""},
                                                               {"recording.checkpoint", ""},
                                                               {"session.stopped", "explicit_stop"}}));
  EXPECT_EQ(rig.host.sessionEvents.kinds, std::vector<std::string>(3, "recording"));
}

// A voice note and a checkpoint asked for the segment under way wait on the bridge's lane behind a stop that ends
// the session: they were overtaken, and the stop's clean end is neither logged nor shown as a failure.
TEST(RecordingController, ANoteOrCheckpointOvertakenByTheStopIsNoFailure) {
  Rig rig;
  rig.startRecording();
  auto& c = *rig.controller;
  rig.host.capture(4'800);
  const auto segment = *c.segment();
  c.stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop);
  c.noteVoice(segment);
  c.checkpoint();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
  rig.settle();
  rig.settle();
  EXPECT_EQ(rig.store.segmentFiles(), 1u);
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  EXPECT_EQ(rig.host.lastStatus(), "录音已结束 · 已写入本地加密分段");
  EXPECT_FALSE(c.voiceNoteInFlight());
}

TEST(RecordingController, AScreenLockSealsAndEndsTheRecordingAtOnce) {
  Rig rig;
  rig.startRecording();
  rig.host.capture(4'800);
  rig.host.blocked = true;
  rig.controller->applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason::screenLocked);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::idle; }));
  rig.settle();
  EXPECT_EQ(rig.store.segmentFiles(), 1u);
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_FALSE(rig.host.pillShown);
  // Speech stays suspended while the screen is locked.
  EXPECT_EQ(std::count(rig.host.calls.begin(), rig.host.calls.end(), "resume"), 0);
  ASSERT_FALSE(rig.host.sessionEvents.events.empty());
  EXPECT_EQ(rig.host.sessionEvents.events.back(), (std::pair<std::string, std::string>{"session.stopped", "screen_locked"}));
}

TEST(RecordingController, ACaptureStartThatCannotProveAFreshCaptureOnANamedDeviceAnswersNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> edit;
    std::vector<std::string> calls;  // what reached the engine and speech
    bool generationLeft;
  };
  const Case cases[] = {
      {"manual capture pending", [](Rig& r) { r.host.elsewhere = true; }, {}, false},
      {"engine still capturing", [](Rig& r) { r.host.capturing = true; }, {}, true},
      {"conversation not idle", [](Rig& r) { r.host.conversationIdle = false; }, {}, false},
      {"privacy boundary while speech is suspended",
       [](Rig& r) { r.host.duringSuspension = [&r] { r.host.fence.epoch = 4; }; }, {"suspend", "resume"}, false},
      {"playback never proven muted", [](Rig& r) { r.host.mutedAt.reset(); }, {"suspend", "resume"}, false},
      {"engine start failed", [](Rig& r) { r.host.startAnswer = BoundedRecordingAppHost::EngineStart::failed; },
       {"suspend", "start", "cancelPreparation", "resume"}, false},
      {"adopted an existing capture",
       [](Rig& r) { r.host.startAnswer = BoundedRecordingAppHost::EngineStart::adoptedExisting; },
       {"suspend", "start", "stop-any", "resume"}, false},
      {"no input device", [](Rig& r) { r.host.device.reset(); }, {"suspend", "start", "stop-any", "resume"}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.edit(rig);
    ASSERT_TRUE(rig.controller->startFromVoiceTurn(rig.host.turn, PrivacyEffectPermit{3}, "result-1")) << c.name;
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return !rig.controller->startInFlight(); })) << c.name;
    rig.settle();
    EXPECT_EQ(rig.host.calls, c.calls) << c.name;
    EXPECT_FALSE(rig.controller->binding()) << c.name;
    EXPECT_FALSE(rig.host.generation) << c.name;
    // The runtime fails the effect it got no receipt for, and the bridge fails closed for good.
    EXPECT_EQ(rig.controller->phase(), Phase::poisoned) << c.name;
    EXPECT_EQ(rig.host.logs, std::vector<std::string>{"有界录音 fail-closed：runtime(runtime_effect_unavailable)"})
        << c.name;
    EXPECT_EQ(rig.host.aborted.size(), 1u) << c.name;
    // Told last, once the start is given up: the microphone or the privacy receipt moved under it.
    EXPECT_EQ(rig.host.lastStatus(), "录音未启动：物理麦克风或隐私回执已变化，请重试") << c.name;
    EXPECT_EQ(rig.store.segmentFiles(), 0u) << c.name;
  }
}

TEST(RecordingController, ACaptureStartForAnOlderGenerationNeverSuspendsSpeech) {
  Rig rig;
  ASSERT_TRUE(rig.controller->beginPendingStart(PendingBoundedSessionStart::Kind::recording, rig.host.turn,
                                                PrivacyEffectPermit{3}));
  rig.controller->setPrivacyPermit(PrivacyEffectPermit{3});
  const Uuid session = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
  std::optional<BoundedRecordingAppEffectReceipt> presented;
  rig.controller->applyEffect({session, 1, BoundedRecordingAppEffect::presentSession({session, 1})},
                              [&](auto receipt) { presented = receipt; });
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->receiptID, "recording-app-" + session.lowercaseString());
  bool answered = false;
  rig.controller->startCapture({session, session, 0, 0}, [&](auto readiness) {
    answered = true;
    EXPECT_FALSE(readiness);
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(rig.host.calls.empty());
}

// A recording bound to a segment, without the bridge: for the seal and rotation cases.
struct BoundRig : Rig {
  Uuid session = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
  BoundedRecordingSegmentHandle segment{session, *Uuid::parse("00000000-0000-4000-8000-0000000000a2"), 0, 1};

  BoundRig() {
    EXPECT_TRUE(controller->beginPendingStart(PendingBoundedSessionStart::Kind::recording, host.turn,
                                              PrivacyEffectPermit{3}));
    controller->setPrivacyPermit(PrivacyEffectPermit{3});
    controller->applyEffect({session, 1, BoundedRecordingAppEffect::presentSession({session, 1})}, [](auto) {});
    std::optional<BoundedRecordingCaptureReadiness> ready;
    controller->startCapture(segment, [&](auto readiness) { ready = readiness; });
    EXPECT_TRUE(pumpUntil(main, [&] { return ready.has_value(); }));
  }
  std::optional<BoundedRecordingCaptureSealReceipt> seal(BoundedRecordingCaptureSealPurpose purpose) {
    std::optional<BoundedRecordingCaptureSealReceipt> receipt;
    bool answered = false;
    controller->seal({session, 1, segment, purpose}, [&](auto r) {
      receipt = std::move(r);
      answered = true;
    });
    EXPECT_TRUE(pumpUntil(main, [&] { return answered; }));
    return receipt;
  }
};

TEST(RecordingController, ACheckpointSealHandsOverOnlyWholeEvenPCMAndKeepsTheCaptureRunning) {
  struct Case {
    std::size_t bytes;
    bool sealed;
  };
  for (const Case& c : {Case{14'400'000, true}, Case{33'554'432, true}, Case{33'554'434, false}, Case{4'801, false},
                        Case{0, false}}) {
    BoundRig rig;
    rig.host.capture(c.bytes);
    const auto held = *rig.controller->binding();
    const auto receipt = rig.seal(BoundedRecordingCaptureSealPurpose::checkpoint);
    ASSERT_EQ(receipt.has_value(), c.sealed) << c.bytes;
    EXPECT_TRUE(rig.host.capturing) << c.bytes;
    ASSERT_TRUE(rig.controller->continuation()) << "the capture continues under the continuation either way";
    EXPECT_FALSE(rig.controller->binding());
    if (!c.sealed) continue;
    EXPECT_EQ(receipt->pcm16.size(), c.bytes);
    EXPECT_EQ(receipt->boundary, BoundedRecordingCaptureSealBoundary::checkpointContinuation);
    EXPECT_EQ(receipt->captureStartReceiptID, held.startReceiptID);
    EXPECT_EQ(receipt->receiptID, "recording-seal-" + rig.session.lowercaseString());
    EXPECT_EQ(rig.controller->lastSealedSegment(), rig.segment);
  }
  BoundRig blocked;
  blocked.host.fence.blocked = true;
  EXPECT_FALSE(blocked.seal(BoundedRecordingCaptureSealPurpose::checkpoint));
  EXPECT_TRUE(blocked.controller->binding()) << "a refused checkpoint leaves the capture under its binding";
}

TEST(RecordingController, APauseSealNeedsAnExactCompleteStopOfItsOwnCapture) {
  using R = BoundedRecordingAppHost::StopReadiness;
  struct Case {
    const char* name;
    std::function<std::optional<BoundedRecordingAppHost::StopReceipt>(CaptureGenerationReceipt)> stop;
    bool sealed;
  };
  const Case cases[] = {
      {"complete", [](CaptureGenerationReceipt r) { return BoundedRecordingAppHost::StopReceipt{R::complete, r, 5}; },
       true},
      {"incomplete recovery",
       [](CaptureGenerationReceipt r) { return BoundedRecordingAppHost::StopReceipt{R::incompleteRecovery, r, 5}; },
       false},
      {"another capture retired",
       [](CaptureGenerationReceipt r) {
         return BoundedRecordingAppHost::StopReceipt{R::complete, {r.captureGeneration, r.ownerGeneration + 1}, 5};
       },
       false},
      {"no drain proof",
       [](CaptureGenerationReceipt r) { return BoundedRecordingAppHost::StopReceipt{R::complete, r, std::nullopt}; },
       false},
  };
  for (const Case& c : cases) {
    BoundRig rig;
    rig.host.capture(4'800);
    rig.host.stopAnswer = c.stop(rig.host.receipt);
    const auto receipt = rig.seal(BoundedRecordingCaptureSealPurpose::pauseOrCloseout);
    ASSERT_EQ(receipt.has_value(), c.sealed) << c.name;
    EXPECT_FALSE(rig.host.ingressOpen) << c.name;
    EXPECT_FALSE(rig.host.generation) << c.name << ": the generation is finished or discarded";
    EXPECT_EQ(rig.controller->binding().has_value(), !c.sealed) << c.name;
    if (c.sealed) {
      EXPECT_EQ(receipt->stoppedAndDrainedAtMonotonicNanoseconds, 5u);
      EXPECT_EQ(receipt->pcm16.size(), 4'800u);
    } else {
      EXPECT_FALSE(rig.host.buffers.contains(1)) << c.name << ": the buffered PCM is dropped";
    }
  }
}

TEST(RecordingController, TheRotationTakesTheContinuationsDigestNormalizedAndRefusesAMovedCapture) {
  struct Case {
    const char* name;
    std::function<void(BoundedRecordingCheckpointContinuation&, testing::RecordingHostDouble&)> edit;
    bool accepted;
  };
  const std::string digest = boundedRecordingDeviceUIDDigest("alsa_input.mic");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"as sealed", [](auto&, auto&) {}, true},
      {"upper case and padded", [&](auto& k, auto&) { k.physicalDeviceUIDDigest = " " + upper + "\n"; }, true},
      {"63 digits", [&](auto& k, auto&) { k.physicalDeviceUIDDigest = digest.substr(1); }, false},
      {"65 digits", [&](auto& k, auto&) { k.physicalDeviceUIDDigest = digest + "0"; }, false},
      {"not hex", [&](auto& k, auto&) { k.physicalDeviceUIDDigest = "g" + digest.substr(1); }, false},
      {"engine moved on", [](auto&, auto& h) { h.receipt.ownerGeneration += 5; }, false},
  };
  for (const Case& c : cases) {
    BoundRig rig;
    rig.host.capture(4'800);
    ASSERT_TRUE(rig.seal(BoundedRecordingCaptureSealPurpose::checkpoint)) << c.name;
    auto continuation = *rig.controller->continuation();
    c.edit(continuation, rig.host);
    // The continuation as a route change or a device read would have left it.
    const_cast<std::optional<BoundedRecordingCheckpointContinuation>&>(rig.controller->continuation()) = continuation;
    BoundedRecordingSegmentHandle next = rig.segment;
    next.segmentID = *Uuid::parse("00000000-0000-4000-8000-0000000000a3");
    next.ordinal = 1;
    std::optional<BoundedRecordingAppEffectReceipt> receipt;
    const Uuid application = *Uuid::parse("00000000-0000-4000-8000-0000000000f1");
    rig.controller->applyEffect({application, 1, BoundedRecordingAppEffect::rotateCapture(rig.segment, next)},
                                [&](auto r) { receipt = r; });
    ASSERT_EQ(receipt.has_value(), c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(receipt->captureReadiness->physicalDeviceUIDDigest, digest) << c.name;
    EXPECT_EQ(receipt->captureReadiness->receiptID,
              boundedRecordingStartReceiptID(next, rig.host.receipt, continuation.captureReadyAtMonotonicNanoseconds,
                                             digest));
    EXPECT_EQ(rig.controller->segment(), next);
    EXPECT_FALSE(rig.controller->continuation());
  }
}

TEST(RecordingController, AnswersItCannotTrustChangeNothingOrFailClosed) {
  BoundRig rig;
  const auto segment = *rig.controller->segment();
  BoundedRecordingBridgeResult base;
  base.snapshot.phase = Phase::recording;
  base.snapshot.sessionID = rig.session;
  base.snapshot.currentSegment = segment;
  base.snapshot.authorityGeneration = 1;

  // An in-flight refusal may describe the bridge before a rotation the application already made: nothing moves.
  rig.controller->setStartInFlight(true);
  auto inFlight = base;
  inFlight.snapshot.currentSegment->ordinal = 9;
  inFlight.snapshot.phase = Phase::checkpointing;
  inFlight.failure = BoundedRecordingBridgeFailure::of(BoundedRecordingBridgeFailure::Kind::operationInFlight);
  rig.controller->consume(inFlight);
  EXPECT_EQ(rig.controller->segment(), segment);
  EXPECT_TRUE(rig.controller->startInFlight());
  EXPECT_TRUE(rig.host.logs.empty());

  // A newer generation moves the mirror; an older one or 0 is a rollback that changes nothing but the status.
  auto newer = base;
  newer.snapshot.authorityGeneration = 7;
  rig.controller->consume(newer);
  EXPECT_EQ(rig.controller->authority(), 7u);
  for (const std::uint64_t stale : {3ull, 0ull}) {
    auto rollback = base;
    rollback.snapshot.authorityGeneration = stale;
    rollback.snapshot.phase = Phase::idle;
    rig.controller->consume(rollback);
    EXPECT_EQ(rig.controller->authority(), 7u);
    EXPECT_EQ(rig.controller->phase(), Phase::recording);
    EXPECT_EQ(rig.host.lastStatus(), "录音权限代际异常；请重新按 右 Ctrl 发起");
  }

  // Poisoned while recording: the bound capture is revoked, the session cleaned up and reported.
  auto poisoned = newer;
  poisoned.snapshot.phase = Phase::poisoned;
  poisoned.ended = true;
  poisoned.failure = BoundedRecordingBridgeFailure::poisoned("recording_checkpoint_seal_failed");
  bool done = false;
  rig.controller->consume(poisoned, [&] { done = true; });
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return done; }));
  EXPECT_EQ(rig.host.calls.back(), "resume");
  EXPECT_NE(std::find(rig.host.calls.begin(), rig.host.calls.end(), "stop-owner"), rig.host.calls.end());
  EXPECT_FALSE(rig.controller->binding());
  EXPECT_FALSE(rig.controller->sessionID());
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_EQ(rig.host.lastStatus(), "录音已安全停止；已写入分段保持加密");
  EXPECT_EQ(rig.host.logs.back(), "有界录音 fail-closed：poisoned(recording_checkpoint_seal_failed)");
}

// Dictation's side: an fn press pauses the recording (sealing the segment after an exact stop) and its release is
// swallowed; the capture limit checkpoints a bound segment; chunks of the capture are the recording's, held back
// while a continuation waits; a route change moves the binding only under the recording's permit; a capture
// death closes the session.
TEST(RecordingController, DictationsKeyLimitChunksRouteAndDeathReachTheRecording) {
  Rig rig;
  BoundedRecordingDictationNeighbour neighbour(rig.controller);
  EXPECT_FALSE(neighbour.recordingSessionActive());
  EXPECT_FALSE(neighbour.takeCaptureLimit());
  rig.startRecording();
  ASSERT_EQ(neighbour.recordingPhase(), BoundedSessionNeighbour::RecordingPhase::recording);
  ASSERT_TRUE(neighbour.recordingOwnsCaptureBuffer());

  // Chunks under the bound capture and the active generation are the recording's and go no further.
  CapturedPCMMetadata metadata;
  metadata.captureGeneration = rig.host.receipt.captureGeneration;
  metadata.ownerGeneration = rig.host.receipt.ownerGeneration;
  EXPECT_TRUE(neighbour.recordingOwnsChunk(metadata, rig.host.generation, rig.host.generation));
  EXPECT_FALSE(neighbour.recordingOwnsChunk(metadata, std::nullopt, rig.host.generation));
  metadata.ownerGeneration += 1;
  EXPECT_FALSE(neighbour.recordingOwnsChunk(metadata, rig.host.generation, rig.host.generation));
  const Bytes loud(4'800, 0x40);
  EXPECT_TRUE(neighbour.consumeRecordingChunk(loud));

  // A route change under another permit is refused; under the recording's the binding follows to the new owner.
  const auto from = rig.host.receipt;
  const CaptureGenerationReceipt to{from.captureGeneration, from.ownerGeneration + 1};
  EXPECT_EQ(neighbour.rebindRecordingCapture(from, to, PrivacyEffectPermit{4}),
            BoundedSessionNeighbour::RecordingRebind::refused);
  rig.host.device = "alsa_input.headset";
  EXPECT_EQ(neighbour.rebindRecordingCapture(from, to, PrivacyEffectPermit{3}),
            BoundedSessionNeighbour::RecordingRebind::binding);
  EXPECT_EQ(rig.controller->binding()->engineReceipt, to);
  EXPECT_EQ(rig.controller->binding()->currentPhysicalDeviceUIDDigest,
            boundedRecordingDeviceUIDDigest("alsa_input.headset"));
  rig.host.receipt = to;

  // The capture limit checkpoints the bound segment into the next one.
  const auto first = *rig.controller->segment();
  rig.host.capture(48'000);
  EXPECT_TRUE(neighbour.takeCaptureLimit());
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->segment() != first; }));
  rig.settle();
  EXPECT_EQ(rig.bridge->snapshot().durableSegmentCount, 1);

  // The fn press pauses: the segment is sealed after an exact stop, the release is swallowed once.
  rig.host.capture(4'800);
  neighbour.swallowNextRecordingFnUp();
  neighbour.pauseRecordingForFnVoiceTurn();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::paused; }));
  rig.settle();
  EXPECT_TRUE(neighbour.takeSwallowedFnUp());
  EXPECT_FALSE(neighbour.takeSwallowedFnUp());
  EXPECT_FALSE(neighbour.recordingOwnsCaptureBuffer());
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_EQ(rig.store.segmentFiles(), 2u);

  // A capture death while the session is paused closes it.
  neighbour.stopRecordingForCaptureDeath("tap_stalled");
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::idle; }));
  EXPECT_EQ(rig.host.logs.front(), "有界录音采集终态：tap_stalled；尝试精确封存后收口");
  EXPECT_FALSE(neighbour.recordingSessionActive());
}

// The key's pause, as the pill and the status line tell it: the seal shows the recording pausing (never ending),
// then paused with its stop still offered and the way on said; a second press while the pause is on its way asks
// nothing more (asked again, the paused session refused it and was said to be stopped); the stop then ends the
// paused recording without another segment.
TEST(RecordingController, AKeyPausesIntoAPausedRecordingThatCanStillBeStopped) {
  Rig rig;
  rig.startRecording();
  auto& c = *rig.controller;
  rig.host.capture(4'800);
  const std::size_t shownBefore = rig.host.pills.size();
  c.pauseForFnVoiceTurn();
  c.pauseForFnVoiceTurn();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::paused; }));
  rig.settle();
  std::vector<std::pair<Status, bool>> shown;
  for (std::size_t i = shownBefore; i < rig.host.pills.size(); ++i) {
    ASSERT_TRUE(rig.host.pills[i]);
    shown.emplace_back(rig.host.pills[i]->status, rig.host.pills[i]->microphoneOn);
  }
  EXPECT_EQ(shown, (std::vector<std::pair<Status, bool>>{
                       {Status::pausing, true}, {Status::pausing, false}, {Status::paused, false}}));
  EXPECT_EQ(rig.host.lastStatus(), "录音已暂停 · 再按 右 Ctrl 说继续或结束录音");
  EXPECT_EQ(rig.store.segmentFiles(), 1u);
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();

  c.stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
  rig.settle();
  EXPECT_FALSE(c.sessionID());
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_EQ(rig.host.lastStatus(), "录音已结束 · 已写入本地加密分段");
  EXPECT_EQ(rig.store.segmentFiles(), 1u);
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
}

// The voice turn's `record` outcome: an admitted start records, a start that cannot be staged (an authority refresh
// under way) says so on the slip, an unadmitted end does nothing and an admitted end stops the recording.
TEST(RecordingController, ARecordOutcomeStartsOrEndsOnlyWhenAdmitted) {
  Rig rig;
  const TurnFinalResult final = testing::authoritativeFinal(rig.host.turn, "result-1");
  VoiceTurnSessionTransition start{AgentLoopOutcome::record,
                                   AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};

  rig.controller->setAuthorityRefreshInFlight(true);
  rig.controller->projectRecordTransition(start, final, rig.host.turn, PrivacyEffectPermit{3});
  EXPECT_EQ(rig.host.slips, std::vector<std::string>{"录音权限仍在完成隐私边界同步；未启动，请重试"});
  EXPECT_FALSE(rig.controller->startInFlight());
  rig.controller->setAuthorityRefreshInFlight(false);

  rig.controller->projectRecordTransition(start, final, rig.host.turn, PrivacyEffectPermit{3});
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::recording; }));
  rig.settle();

  VoiceTurnSessionTransition end = start;
  end.transition->action = AgentLoopSessionAction::end;
  TurnFinalResult degraded = final;
  degraded.degraded = true;
  rig.controller->projectRecordTransition(end, degraded, rig.host.turn, PrivacyEffectPermit{3});
  rig.settle();
  EXPECT_EQ(rig.controller->phase(), Phase::recording);
  rig.host.capture(4'800);
  rig.controller->projectRecordTransition(end, final, rig.host.turn, PrivacyEffectPermit{3});
  rig.settle();
  ASSERT_EQ(rig.controller->phase(), Phase::idle) << (rig.host.logs.empty() ? "" : rig.host.logs.back()) << " "
                                                  << rig.host.lastStatus();
  EXPECT_EQ(rig.store.segmentFiles(), 1u);
}

// A voice turn's end finds no recording to stop and is refused to the slip; an end or a start (or resume) whose
// permit no longer holds by the time the bridge would be asked asks nothing: the end's turn stays settled, a start
// is taken back and says the key is to be pressed again.
TEST(RecordingController, AVoiceTurnsEndOrStartActsOnlyOnTheRecordingItFindsUnderItsPermit) {
  const auto request = [](AgentLoopSessionAction action) {
    return VoiceTurnSessionTransition{AgentLoopOutcome::record, AgentLoopSessionTransition{action, std::nullopt}};
  };
  const std::string kRefused = "会话指令未通过当前精确会话身份；未执行";
  const auto paused = [](Rig& r) {
    r.startRecording();
    r.host.capture(4'800);
    r.controller->pauseForFnVoiceTurn();
    ASSERT_TRUE(pumpUntil(r.main, [&] { return r.controller->phase() == Phase::paused; }));
    r.settle();
  };
  struct Row {
    const char* name;
    std::function<void(Rig&)> before;  // the recording's state when the turn asks
    AgentLoopSessionAction action;
    Phase phase;
    std::vector<std::string> slips;
    std::string status;  // the last status line, when this asks one
    std::size_t delivered, aborted;
  } rows[] = {
      {"an end with no recording", [](Rig&) {}, AgentLoopSessionAction::end, Phase::idle, {kRefused}, "", 0, 0},
      {"an end after the privacy epoch moved",
       [](Rig& r) {
         r.startRecording();
         r.host.fence.epoch = 4;
       },
       AgentLoopSessionAction::end, Phase::recording, {}, "", 2, 0},
      {"a start under a capture block", [](Rig& r) { r.host.blocked = true; }, AgentLoopSessionAction::start,
       Phase::idle, {}, withDictationKey("录音未启动：隐私状态已变化，请重新按 {key}"), 0, 1},
      {"a resume under a capture block",
       [&](Rig& r) {
         paused(r);
         r.host.blocked = true;
       },
       AgentLoopSessionAction::start, Phase::paused, {}, withDictationKey("录音未继续：隐私状态已变化，请重新按 {key}"),
       1, 1},
      {"a resume whose microphone never proves a fresh capture",
       [&](Rig& r) {
         paused(r);
         r.host.startAnswer = BoundedRecordingAppHost::EngineStart::failed;
       },
       AgentLoopSessionAction::start, Phase::poisoned, {}, "录音未继续：物理麦克风或隐私回执已变化，请重试", 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    row.before(rig);
    newVoiceTurn(rig.host);
    const TurnFinalResult final = testing::authoritativeFinal(rig.host.turn, "result-2");
    const auto statuses = rig.host.statuses.size();
    rig.controller->projectRecordTransition(request(row.action), final, rig.host.turn, PrivacyEffectPermit{3});
    rig.settle();
    EXPECT_EQ(rig.controller->phase(), row.phase);
    EXPECT_EQ(rig.host.slips, row.slips);
    if (row.status.empty()) {
      EXPECT_EQ(rig.host.statuses.size(), statuses) << rig.host.lastStatus();
    } else {
      EXPECT_EQ(rig.host.lastStatus(), row.status);
    }
    EXPECT_EQ(rig.host.delivered.size(), row.delivered);
    EXPECT_EQ(rig.host.aborted.size(), row.aborted);
    EXPECT_FALSE(rig.controller->pendingStart());
    EXPECT_FALSE(rig.controller->startInFlight());
  }
}

// A voice turn's end meets the bridge busy with the pill's stop (its capture's stop not yet answered): it is asked
// again every 50 ms, taken once the bridge is free, and given up after 21 requests in all, the last answer used.
TEST(RecordingController, AVoiceTurnsEndAsksABusyBridgeAgain) {
  const struct {
    const char* name;
    int releaseAfterRetries;  // 0: never while the end asks
  } rows[] = {{"the bridge is free after three retries", 3}, {"the bridge stays busy", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LaneRig<testing::ThreadPerJobExecutor> rig;
    auto& c = *rig.controller;
    rig.startRecording();
    rig.host.capture(4'800);
    rig.host.holdStops = true;
    c.stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop);
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return !rig.host.heldStops.empty(); }));
    newVoiceTurn(rig.host);
    const int before = rig.lane.posted();
    c.projectRecordTransition(
        VoiceTurnSessionTransition{AgentLoopOutcome::record,
                                   AgentLoopSessionTransition{AgentLoopSessionAction::end, std::nullopt}},
        testing::authoritativeFinal(rig.host.turn, "result-2"), rig.host.turn, PrivacyEffectPermit{3});
    EXPECT_EQ(rig.host.delivered.size(), 2U) << "the turn that asks is settled before the bridge is";
    // Each retry is a wait on the lane and a request.
    const auto requests = [&] { return (rig.lane.posted() - before + 1) / 2; };
    if (row.releaseAfterRetries > 0) {
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return requests() > row.releaseAfterRetries; }));
      rig.host.releaseStops();
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle && !c.sessionID(); }));
      rig.settle();
    } else {
      // Every job but the held stop has returned, and the last busy answer is consumed.
      ASSERT_TRUE(pumpUntil(rig.main, [&] {
        return requests() == 21 && rig.lane.finished() == rig.lane.posted() - 1;
      }));
      rig.main.runUntilIdle();
      EXPECT_EQ(requests(), 21);
      EXPECT_EQ(c.phase(), Phase::recording) << "the busy answer ended nothing";
      rig.host.releaseStops();
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle && !c.sessionID(); }));
    }
    EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  }
}

// Revocation only touches the recording's own capture, the end waits until the capture is sealed or revoked, and
// the pill is only shown for a session.
TEST(RecordingController, RevokeFinishAndPillActOnlyOnTheRecordingsOwnState) {
  BoundRig rig;
  const auto callsBefore = rig.host.calls.size();
  BoundedRecordingSegmentHandle foreign = rig.segment;
  foreign.ordinal = 5;
  bool revoked = false;
  rig.controller->revoke(foreign, [&] { revoked = true; });
  EXPECT_TRUE(revoked);
  EXPECT_EQ(rig.host.calls.size(), callsBefore) << "not even a capture stop";
  EXPECT_TRUE(rig.controller->binding());

  const BoundedRecordingSessionEnd end{rig.session, 1, BoundedSessionArbiter::SessionEndReason::explicit_};
  EXPECT_FALSE(rig.controller->finish(end)) << "the capture is still bound";
  rig.host.capture(4'800);
  ASSERT_TRUE(rig.seal(BoundedRecordingCaptureSealPurpose::checkpoint));
  EXPECT_FALSE(rig.controller->finish(end)) << "the continuation still runs";
  revoked = false;
  rig.controller->revoke(rig.segment, [&] { revoked = true; });
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return revoked; }));
  EXPECT_FALSE(rig.controller->continuation());
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_FALSE(rig.controller->finish({rig.session, 2, end.reason})) << "another generation";
  EXPECT_TRUE(rig.controller->finish(end));
  EXPECT_EQ(rig.host.lastStatus(), "录音已结束 · 已写入本地加密分段");
  EXPECT_FALSE(rig.controller->sessionID());

  const auto pills = rig.host.pills.size();
  rig.controller->showPill(BoundedSessionArbiter::PrivacyPillStatus::recording, true);
  EXPECT_EQ(rig.host.pills.size(), pills);
}

}  // namespace
}  // namespace roridud
