// The dictation controller on a manual executor and clock, with a scripted microphone and the gateway stream over
// scripted sockets: the test plays the gateway.

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "dictation/DictationController.hpp"
#include "gateway/support/StreamHarness.hpp"
#include "support/DictationHarness.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using fixtures::DictationWorld;
using Face = SessionArbiter::TurnFace;
using Origin = ModifierFlagsInterpreter::ReleaseOrigin;
using SettleOutcome = SessionTurnSettlementGate::Outcome;

Bytes pcm(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

std::uint32_t frameSequence(const Bytes& frame) {
  return (std::uint32_t{frame[28]} << 24) | (std::uint32_t{frame[29]} << 16) | (std::uint32_t{frame[30]} << 8) |
         std::uint32_t{frame[31]};
}

class DictationControllerTest : public ::testing::Test {
 protected:
  DictationControllerTest() { world.stream = net.stream.get(); }

  DictationController& controller() { return *world.controller; }
  void run() { net.run(); }
  void advance(std::chrono::nanoseconds d) {
    net.clock.advance(d);
    run();
  }
  void connect() { net.connect(); }
  // The gateway acknowledges the turn with a window far larger than any test sends.
  void ackTurn() {
    const auto& turn = world.ledger.current()->turn;
    net.receive(json::Value{{"type", "turn.ack"},
                            {"protocol", 2},
                            {"turn_id", turn.idString()},
                            {"generation", turn.generation},
                            {"audio_window_bytes", 1'000'000},
                            {"max_audio_frame_bytes", 48'000},
                            {"credit_bytes", 1'000'000}});
  }
  double uptimeSeconds() const { return static_cast<double>(net.clock.uptime().count()) / 1e9; }
  void press() {
    controller().handlePhysicalFnPress(uptimeSeconds(), world.permit());
    run();
  }
  void release(Origin origin = Origin::physical) {
    controller().handlePhysicalFnRelease(uptimeSeconds(), origin, world.permit());
    run();
  }
  void tapKey() {
    press();
    advance(100ms);
    release();
  }
  // A hold that has started the microphone and sent "turn.start", acknowledged.
  TurnReference startHeldDictation() {
    connect();
    press();
    advance(200ms);
    ackTurn();
    return *controller().activeSessionTurn();
  }
  std::vector<Bytes> sentPayloads() const {
    std::vector<Bytes> out;
    for (const auto& frame : net.socket()->sentBinaries()) out.emplace_back(frame.begin() + 40, frame.end());
    return out;
  }
  std::vector<std::uint32_t> sentSequences() const {
    std::vector<std::uint32_t> out;
    for (const auto& frame : net.socket()->sentBinaries()) out.push_back(frameSequence(frame));
    return out;
  }
  [[nodiscard]] bool showed(const std::string& title) const {
    for (const auto& t : world.display.titles) {
      if (t == title || t == "! " + title) return true;
    }
    return false;
  }

  fixtures::StreamHarness net;
  DictationWorld world{net.main, net.clock};
};

// A hold: the press starts the microphone and the turn, "turn.start" waits for the debounce, audio captured
// before it leaves right after it, in order and once; the release commits on the intent lane and hands the
// stopped capture to the final wait.
TEST_F(DictationControllerTest, HoldRecordsForwardsInOrderAndCommitsOnRelease) {
  connect();
  press();
  ASSERT_TRUE(controller().activeSessionTurn());
  const TurnReference turn = *controller().activeSessionTurn();
  EXPECT_EQ(controller().sessionState().turn, Face::dictating);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::dictation);
  EXPECT_EQ(world.ledger.current()->turn, turn);
  EXPECT_TRUE(showed("按住说话，松开结束 · 轻点可持续录音"));

  world.capture(pcm(960, 1));
  world.capture(pcm(960, 2));
  run();
  EXPECT_TRUE(net.sentTypes().empty() || net.sentTypes().back() != "turn.start") << "not before the debounce";
  advance(199ms);
  EXPECT_FALSE(controller().wsStartSent());
  advance(1ms);
  ASSERT_TRUE(controller().wsStartSent());
  auto start = net.sentJSON().back();
  EXPECT_EQ(start["type"], "turn.start");
  EXPECT_EQ(controller().turnStartMessage(turn).size(), 9u) << "the stream adds only its trace";
  start.erase("trace");
  EXPECT_EQ(start, controller().turnStartMessage(turn));
  EXPECT_EQ(start["protocol"], 2);
  EXPECT_EQ(start["generation"], 1);
  EXPECT_EQ(start["mode"], "dictate");
  EXPECT_EQ(start["context_tail"], "");
  EXPECT_EQ(start["turn_id"], turn.idString());
  EXPECT_EQ(start["language"], "auto") << "whatever the configuration says";
  EXPECT_EQ(start["app_name"], "Editor");
  EXPECT_EQ(start["dictionary"], "Roridud");
  ackTurn();
  world.capture(pcm(960, 3));
  run();
  world.capture(pcm(480, 4));
  run();

  const auto payloads = sentPayloads();
  ASSERT_EQ(payloads.size(), 3u) << "the buffered audio leaves as one frame after turn.start, then one per chunk";
  Bytes expectedFirst = pcm(960, 1);
  const Bytes second = pcm(960, 2);
  expectedFirst.insert(expectedFirst.end(), second.begin(), second.end());
  EXPECT_EQ(payloads[0], expectedFirst);
  EXPECT_EQ(payloads[1], pcm(960, 3));
  EXPECT_EQ(payloads[2], pcm(480, 4));
  EXPECT_EQ(sentSequences(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(world.ledger.current()->audioBytes, 960 * 3 + 480);

  advance(1s);
  release();
  // 0.07 seconds of audio: the final wait cancels the started stream turn and drops the recording as a misfire.
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::none);
  EXPECT_EQ(world.finalWaits, (std::vector<std::string>{turn.idString() + "#intent"}));
  EXPECT_TRUE(world.logged("录音 0.07 秒，视为误触丢弃"));
  EXPECT_EQ(net.sentTypes().back(), "turn.cancel");
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(world.engine.asyncStops, 1);
  EXPECT_TRUE(world.logged("右 Ctrl 长按松开：提交本轮"));
  EXPECT_EQ(world.productEvents.events,
            (std::vector<std::string>{"capture.requested", "capture.started", "gesture.action hold_to_talk",
                                      "capture.admission_closed", "capture.graph_retired",
                                      "capture.callbacks_drained"}));
  EXPECT_EQ(controller().sessionShadowDrift(), 0);
}

TEST_F(DictationControllerTest, ChunksAfterTheWindowOpenedAreForwardedOnePerChunk) {
  startHeldDictation();
  for (std::uint8_t i = 0; i < 5; ++i) world.capture(pcm(960, i));
  run();
  EXPECT_EQ(sentSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const auto payloads = sentPayloads();
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(payloads[i], pcm(960, i));
}

// A tap latches continuous recording; the second press commits on the dictation lane. A press while latched but
// with no capture running begins a new gesture instead.
TEST_F(DictationControllerTest, TapLatchesAndSecondTapCommits) {
  connect();
  press();
  advance(100ms);
  release();
  EXPECT_TRUE(world.logged("右 Ctrl 轻点：已锁定持续录音；再次按下 右 Ctrl 时提交"));
  EXPECT_TRUE(controller().isLatchedCaptureActive());
  EXPECT_TRUE(showed("持续录音中 · 再按一次 右 Ctrl 结束"));
  const TurnReference turn = *controller().activeSessionTurn();
  advance(5s);
  press();
  EXPECT_EQ(world.finalWaits, (std::vector<std::string>{turn.idString() + "#dictation"}));
  EXPECT_TRUE(world.logged("右 Ctrl 再次轻点：提交持续录音"));
  release();  // the second tap's own release ends nothing more
  EXPECT_EQ(world.finalWaits.size(), 1u);
  EXPECT_EQ(controller().fnGesturePolicy().phase.kind, FnDualGesturePolicy::Phase::Kind::idle);
}

// Another key pressed while the key is held makes the press a shortcut (Right Ctrl+C, Right Ctrl+Shift+V): what
// it started is withdrawn without a message, whether the microphone already ran or was still being prepared, and
// its release neither latches nor commits. A plain tap still latches.
TEST_F(DictationControllerTest, AShortcutWithTheKeyIsWithdrawnQuietlyAndItsReleaseIgnored) {
  const TurnReference turn = startHeldDictation();
  advance(30ms);
  controller().handlePhysicalFnCombination(uptimeSeconds());  // Right Ctrl+C during the capture
  run();
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::none);
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_EQ(net.sentTypes().back(), "turn.cancel");
  EXPECT_EQ(world.display.titles.back(), "就绪");
  advance(50ms);
  release();
  EXPECT_TRUE(world.finalWaits.empty()) << "the shortcut's release commits nothing";
  EXPECT_EQ(controller().fnGesturePolicy().phase.kind, FnDualGesturePolicy::Phase::Kind::idle);
  EXPECT_FALSE(controller().activeSessionTurn()) << turn.idString();

  world.engine.holdStarts = true;
  press();
  ASSERT_TRUE(controller().pendingManualCapture());
  controller().handlePhysicalFnCombination(uptimeSeconds());  // Right Ctrl+Shift+V before the microphone runs
  run();
  EXPECT_FALSE(controller().pendingManualCapture());
  EXPECT_EQ(world.engine.preparationCancels, 1);
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  release();
  EXPECT_EQ(world.display.titles.back(), "就绪");
  EXPECT_FALSE(showed("太短或麦克风未就绪；本轮已取消")) << "no message about a shortcut";
  world.engine.releaseHeldStart();
  run();
  EXPECT_FALSE(controller().activeSessionTurn()) << "the late microphone start is dropped";

  world.engine.holdStarts = false;
  press();
  advance(100ms);
  release();  // a plain tap
  EXPECT_TRUE(controller().isLatchedCaptureActive());
}

// With no focused text element found (the desktop's accessibility off, or an application that exposes no
// text), the recording still runs, but the user is told at once that nothing will be written into a field.
TEST_F(DictationControllerTest, NoAccessibleTargetIsSaidInTheStatusAndTheLog) {
  world.textDelivery.target.reset();
  connect();
  press();
  ASSERT_TRUE(controller().activeSessionTurn());
  EXPECT_TRUE(showed("未找到可写入的输入框 · 按住说话，松开结束 · 轻点可持续录音"));
  EXPECT_TRUE(world.logged("未找到可访问的输入目标（前台：Editor）；辅助功能未开启、该应用在开启前已启动（需重启它）或不提供文本接口，结果不会写入输入框"));
  advance(100ms);
  release();
  EXPECT_TRUE(showed("未找到可写入的输入框 · 持续录音中 · 再按一次 右 Ctrl 结束"));
}

// A checkpointed dictation delivers its whole text on another turn than the one its start authorized: the
// gesture's authority, for the target read at the start, is made again for that turn, and dropped for good once
// the fence refuses it.
TEST_F(DictationControllerTest, TheGesturesWriteAuthorityIsCarriedToTheTurnThatDeliversTheWholeText) {
  const TurnReference started = startHeldDictation();
  const auto issued = controller().activeVoiceTurnWriteAuthority();
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->turnID, started.idString());
  const TurnReference delivering{*Uuid::parse("22222222-2222-4222-8222-222222222222"), 1, TurnMode::dictate};
  controller().carryVoiceTurnWriteAuthority(delivering);
  EXPECT_EQ(controller().activeVoiceTurnWriteAuthority(),
            (VoiceTurnWriteAuthorityToken{delivering.idString(), 1, issued->privacyEpoch, issued->targetDigest}));

  world.voiceTurn.refusesAuthority = true;
  controller().carryVoiceTurnWriteAuthority(started);
  EXPECT_FALSE(controller().activeVoiceTurnWriteAuthority());
  world.voiceTurn.refusesAuthority = false;
  controller().carryVoiceTurnWriteAuthority(started);
  EXPECT_FALSE(controller().activeVoiceTurnWriteAuthority()) << "a dropped authority is never made anew";
}

TEST_F(DictationControllerTest, ReleaseAtExactlyTheTapMaximumIsAHoldAndSynthesizedReleaseIsASafetyStop) {
  connect();
  press();
  advance(350ms);
  release();
  ASSERT_EQ(world.finalWaits.size(), 1u);
  EXPECT_NE(world.finalWaits[0].find("#intent"), std::string::npos);
  // The turn is still awaited; settle it so that the next press may start.
  controller().settleSessionTurn(*controller().activeSessionTurn(), SettleOutcome::delivered, true, std::nullopt);
  EXPECT_EQ(controller().sessionState().turn, Face::idle);

  press();
  advance(100ms);
  release();  // latched
  release(Origin::synthesizedResync);
  ASSERT_EQ(world.finalWaits.size(), 2u);
  EXPECT_NE(world.finalWaits[1].find("#safetyStop"), std::string::npos);
  EXPECT_TRUE(world.logged("右 Ctrl 松开由安全重同步合成：强制收口本轮"));
}

TEST_F(DictationControllerTest, LatchedCaptureLosingKeyControlCommitsAsSafetyStopWithAlarm) {
  connect();
  press();
  advance(100ms);
  release();
  controller().handleLatchedFnCaptureControlLoss(uptimeSeconds());
  run();
  EXPECT_EQ(world.privacy.calls, (std::vector<std::string>{"discard fresh_fn_unconditional_drop reset", "alarm"}));
  ASSERT_EQ(world.finalWaits.size(), 1u);
  EXPECT_NE(world.finalWaits[0].find("#safetyStop"), std::string::npos);
}

// A hold released before the microphone runs (a first start, a busy machine) keeps what the start captured from
// the press on: the turn starts when the microphone does and commits on the hold's lane, at the release's
// instant, with that audio; the arbiter awaits the dictation meanwhile. A start that fails after such a release
// names the microphone, and the next press starts a new recording.
TEST_F(DictationControllerTest, AHoldReleasedBeforeTheMicrophoneRunsCommitsWhatItCapturedOnceItRuns) {
  connect();
  world.engine.holdStarts = true;
  press();
  EXPECT_TRUE(controller().pendingManualCapture());
  EXPECT_EQ(controller().pendingCapturePresentation(), PendingCapturePresentation::pending);
  EXPECT_EQ(controller().sessionState().turn, Face::dictating);
  advance(1s);
  EXPECT_TRUE(showed("麦克风仍在准备（串行稳定性重试）…就绪后开始收音"));
  release();
  EXPECT_TRUE(controller().commitsOnceStarted());
  EXPECT_TRUE(controller().pendingManualCapture()) << "the preparation goes on";
  EXPECT_EQ(world.engine.preparationCancels, 0);
  EXPECT_EQ(controller().sessionState().turn, Face::awaitingDictation);
  EXPECT_EQ(world.display.titles.back(), "麦克风仍在准备…就绪后提交录到的声音");
  EXPECT_FALSE(showed("太短或麦克风未就绪；本轮已取消"));
  advance(2s);
  EXPECT_EQ(world.display.titles.back(), "麦克风仍在准备…就绪后提交录到的声音") << "no hint to release";

  world.engine.releaseHeldStart();
  run();
  ASSERT_TRUE(controller().activeSessionTurn());
  const TurnReference turn = *controller().activeSessionTurn();
  EXPECT_EQ(world.display.titles.back(), "麦克风已就绪；正在提交录到的声音…");
  world.capture(pcm(24'000, 5));  // the half second the start kept, handed over right after it
  run();
  EXPECT_TRUE(world.finalWaits.empty()) << "not before what the start kept reached the buffer";
  advance(200ms);
  EXPECT_FALSE(controller().commitsOnceStarted());
  ASSERT_EQ(world.finalWaits, std::vector<std::string>{turn.idString() + "#intent"});
  ASSERT_TRUE(controller().wsStartSent());
  ackTurn();
  run();
  std::size_t sent = 0;
  for (const Bytes& payload : sentPayloads()) sent += payload.size();
  EXPECT_EQ(sent, 24'000u);
  const auto types = net.sentTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "turn.commit"), types.end());
  EXPECT_EQ(controller().sessionShadowDrift(), 0);
  controller().settleSessionTurn(turn, SettleOutcome::delivered, true, std::nullopt);

  // Released, then the microphone fails: said of the microphone, and the next press records.
  press();
  advance(500ms);
  release();
  world.engine.releaseHeldStart(DictationAudioEngine::CaptureStartResult::failed(
      DictationAudioEngine::CaptureStartFailure::timedOut));
  run();
  EXPECT_FALSE(controller().commitsOnceStarted());
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_TRUE(showed("麦克风启动超时；未并发重试"));
  EXPECT_EQ(world.finalWaits.size(), 1u);
  world.engine.holdStarts = false;
  advance(1s);
  press();
  EXPECT_TRUE(controller().activeSessionTurn()) << "a new recording, not an acknowledgement";
  EXPECT_EQ(controller().sessionShadowDrift(), 0);
}

// The gesture's target (a read over the accessibility bus and the X server) is not read on the press: the press
// returns with the microphone starting, and the turn starts once the target answers, bound to that target, with
// all the audio captured meanwhile. A gesture that ends first is committed with that audio once its target
// answers.
TEST_F(DictationControllerTest, TheTargetIsReadAlongsideTheMicrophoneAndTheTurnWaitsForIt) {
  world.textDelivery.holdTargets = true;
  connect();
  TargetFingerprint target;
  target.pid = 4242;
  target.role = "AXTextArea";

  // A press released before its target answers: the microphone goes on, and the turn commits with what it heard
  // once the target is known.
  press();
  EXPECT_EQ(world.engine.starts, 1) << "the microphone starts without waiting for the target";
  ASSERT_EQ(world.textDelivery.heldTargetReads.size(), 1u);
  EXPECT_FALSE(controller().activeSessionTurn()) << "no turn before its target is known";
  world.capture(pcm(24'000, 7));  // half a second: no misfire
  run();
  advance(1s);  // a hold, not a tap
  release();
  EXPECT_TRUE(controller().commitsOnceStarted());
  EXPECT_EQ(world.engine.syncStops, 0);
  world.textDelivery.heldTargetReads[0](GestureTarget{"Late", target, std::nullopt});
  run();
  ASSERT_TRUE(controller().activeSessionTurn());
  advance(200ms);
  ASSERT_EQ(world.finalWaits.size(), 1u);
  EXPECT_NE(world.finalWaits[0].find("#intent"), std::string::npos);
  ackTurn();
  run();
  Bytes heard;
  for (const Bytes& payload : sentPayloads()) heard.insert(heard.end(), payload.begin(), payload.end());
  EXPECT_EQ(heard, pcm(24'000, 7));
  EXPECT_TRUE(world.logged("右 Ctrl 按下，开始听写录音（前台：Late）"));
  controller().settleSessionTurn(*controller().activeSessionTurn(), SettleOutcome::delivered, true, std::nullopt);
  const std::size_t sentBefore = sentPayloads().size();

  // The next press: the turn starts when the target answers, bound to it.
  advance(1s);
  press();
  ASSERT_EQ(world.textDelivery.heldTargetReads.size(), 2u);
  EXPECT_EQ(world.engine.starts, 2);
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_TRUE(controller().pendingManualCapture());
  world.capture(pcm(960, 1));  // the user speaks while the target is read
  run();
  // The input route changes meanwhile: the same capture goes on, still for the pending turn.
  const auto previous = world.engine.changeRoute();
  controller().handleCaptureRouteChange({false, previous, *world.engine.currentCaptureReceipt()});
  EXPECT_TRUE(world.logged("活跃 capture 已按 exact route receipt 续接 PCM ingress"));
  world.capture(pcm(960, 3));
  run();
  world.textDelivery.heldTargetReads[1](GestureTarget{"Editor", target, std::nullopt});
  run();
  ASSERT_TRUE(controller().activeSessionTurn());
  world.capture(pcm(960, 2));
  advance(200ms);
  ASSERT_TRUE(controller().wsStartSent());
  ackTurn();
  run();
  Bytes spoken = pcm(960, 1);
  spoken.insert(spoken.end(), 960, 3);
  spoken.insert(spoken.end(), 960, 2);
  const auto payloads = sentPayloads();
  EXPECT_EQ(std::vector<Bytes>(payloads.begin() + static_cast<std::ptrdiff_t>(sentBefore), payloads.end()),
            std::vector<Bytes>{spoken})
      << "the audio from the first chunk leaves after turn.start";
  ASSERT_TRUE(controller().targetAtStart());
  EXPECT_EQ(controller().targetAtStart()->pid, 4242);
  EXPECT_TRUE(world.logged("右 Ctrl 按下，开始听写录音（前台：Editor）"));
}

// A target that takes longer than a second to read leaves more audio waiting for "turn.start" than one frame of
// the gateway may carry: it leaves in order, in frames the gateway admits, instead of ending the streamed turn.
TEST_F(DictationControllerTest, AudioHeldBeforeTurnStartLeavesInFramesTheGatewayAdmits) {
  world.textDelivery.holdTargets = true;
  connect();
  press();
  Bytes spoken;
  for (int chunk = 0; chunk < 60; ++chunk) {  // 1.2 s
    const Bytes piece = pcm(960, static_cast<std::uint8_t>(chunk));
    spoken.insert(spoken.end(), piece.begin(), piece.end());
    world.capture(piece);
    run();
  }
  ASSERT_EQ(world.textDelivery.heldTargetReads.size(), 1u);
  world.textDelivery.heldTargetReads[0](GestureTarget{"Editor", std::nullopt, std::nullopt});
  advance(200ms);
  ASSERT_TRUE(controller().wsStartSent());
  ackTurn();
  run();
  Bytes sent;
  for (const Bytes& payload : sentPayloads()) {
    EXPECT_LE(payload.size(), DictationController::kAudioFrameBytes);
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(sent, spoken);
  const auto types = net.sentTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn.cancel"), 0);
  EXPECT_TRUE(controller().wsStartSent()) << "the turn still streams";
}

TEST_F(DictationControllerTest, MicrophoneStartFailuresShowTheirDetailAndReturnToIdle) {
  using Failure = DictationAudioEngine::CaptureStartFailure;
  const std::pair<Failure, const char*> rows[] = {
      {Failure::busy, "麦克风仍在处理上一请求"},
      {Failure::restartRequired, "音频图未能安全退出；请重启 Roridud"},
      {Failure::timedOut, "麦克风启动超时；未并发重试"},
      {Failure::cancelled, "麦克风启动已取消"},
      {Failure::admissionFence, "麦克风回调隔离失败"},
      {Failure::backend, "麦克风直采启动失败"},
  };
  for (const auto& [failure, detail] : rows) {
    world.engine.scriptedStart = DictationAudioEngine::CaptureStartResult::failed(failure, "no device");
    press();
    SCOPED_TRACE(detail);
    EXPECT_TRUE(showed(detail));
    EXPECT_EQ(controller().sessionState().turn, Face::idle);
    EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::none);
    EXPECT_FALSE(controller().activeSessionTurn());
    EXPECT_FALSE(controller().activePhysicalFnGestureID()) << "a refused start leaves no gesture";
    release();
    EXPECT_TRUE(world.finalWaits.empty());
  }
  EXPECT_TRUE(world.logged("听写麦克风准备失败：backend(no device)"));
}

// A microphone that fails to start after the tap was let go (the user still speaks): the tap meant to end that
// utterance starts nothing and says why; only the press after it records. A failure while the key is still held
// leaves the next press alone, and so does one after the window.
TEST_F(DictationControllerTest, ThePressAfterAFailedTappedStartOnlyAcknowledgesIt) {
  using Result = DictationAudioEngine::CaptureStartResult;
  const auto failedTap = [&] {
    world.engine.holdStarts = true;
    press();
    advance(100ms);
    release();
    world.engine.holdStarts = false;
    world.engine.releaseHeldStart(Result::failed(DictationAudioEngine::CaptureStartFailure::timedOut, "slow"));
    run();
    ASSERT_TRUE(showed("麦克风启动超时；未并发重试"));
    ASSERT_EQ(controller().sessionState().turn, Face::idle);
  };
  ASSERT_NO_FATAL_FAILURE(failedTap());
  const int starts = world.engine.starts;
  advance(3s);
  press();  // the tap meant as "stop"
  advance(100ms);
  release();
  EXPECT_EQ(world.engine.starts, starts) << "the closing tap started a new recording";
  EXPECT_FALSE(controller().pendingManualCapture());
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_TRUE(showed("麦克风未能启动，这次按键未开始录音；再按一次开始新的录音"));
  EXPECT_TRUE(world.logged("麦克风启动失败后的按键只作确认，未开始录音"));
  advance(1s);
  press();  // fresh
  EXPECT_EQ(world.engine.starts, starts + 1);
  ASSERT_TRUE(controller().activeSessionTurn());
  release();
  controller().settleSessionTurn(*controller().activeSessionTurn(), SettleOutcome::aborted, true, std::nullopt);
  run();

  // Past the window the next press is a fresh one.
  ASSERT_NO_FATAL_FAILURE(failedTap());
  advance(DictationController::kFailedStartAcknowledgementWindow + 1s);
  const int later = world.engine.starts;
  press();
  EXPECT_EQ(world.engine.starts, later + 1);
}

// A latched recording the program stopped itself (its checkpoint could not be kept) while its last segment is
// still transcribed: the tap the user meant as "stop" starts nothing and says so beside the progress; the press
// after it records.
TEST_F(DictationControllerTest, ThePressAfterTheProgramStoppedALatchedRecordingOnlyAcknowledgesIt) {
  connect();
  tapKey();
  ASSERT_TRUE(controller().isLatchedCaptureActive());
  const TurnReference turn = *controller().activeSessionTurn();
  // What the long dictation's coordinator does when it ends the recording on its own.
  controller().acknowledgeNextPressAfterStop();
  controller().resetFnGesture();
  controller().stopCaptureForBoundary();
  controller().endCapture();
  controller().pendingDictation = PendingDictation{Bytes(48'000, 1), "Editor", turn, 1, VoiceTurnCommitLane::dictation,
                                                   false, std::nullopt};
  controller().endRecordingAwaitingTranscript();
  EXPECT_EQ(controller().sessionState().turn, Face::awaitingDictation);
  const int starts = world.engine.starts;
  advance(30s);
  tapKey();  // the tap meant as "stop"
  EXPECT_EQ(world.engine.starts, starts) << "the closing tap started a new recording";
  EXPECT_EQ(controller().activeSessionTurn(), turn) << "the transcript still awaited keeps its turn";
  EXPECT_TRUE(controller().pendingDictation.has_value());
  EXPECT_TRUE(showed(std::string(DictationController::kStoppedRecordingAcknowledgedDetail)));
  EXPECT_TRUE(world.logged("录音自动停止后的按键只作确认，未开始录音"));
  controller().settleSessionTurn(turn, SettleOutcome::aborted, true, std::nullopt);
  controller().pendingDictation.reset();
  run();
  advance(1s);
  press();  // fresh
  EXPECT_EQ(world.engine.starts, starts + 1);
}

// With nothing playing the press only prepares the microphone, and the line says no more than that.
TEST_F(DictationControllerTest, APressWithNothingPlayingDoesNotSayItStopsSpeech) {
  connect();
  press();
  EXPECT_TRUE(showed("正在准备麦克风…轻点可持续录音"));
  EXPECT_FALSE(showed("正在安全停止播报并准备麦克风…轻点可持续录音"));
}

TEST_F(DictationControllerTest, SpeechThatCannotBeStoppedKeepsTheMicrophoneClosed) {
  world.speech.stopFails = true;
  press();
  EXPECT_TRUE(showed("音频输出未能安全停止；麦克风未启动"));
  EXPECT_EQ(world.engine.starts, 0);
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
}

TEST_F(DictationControllerTest, StartIsRefusedWithoutConfigurationOrWhileAPreviousTurnIsUnsettled) {
  world.config.reset();
  press();
  EXPECT_TRUE(showed("配置不可用，无法开始听写"));
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_EQ(world.engine.starts, 0);
  release();

  world.config = fixtures::testConfig();
  press();
  advance(1s);
  world.capture(pcm(24'000, 1));
  release();
  ASSERT_EQ(controller().sessionState().turn, Face::awaitingDictation);
  // A press while the transcript is awaited starts nothing and keeps no gesture.
  press();
  EXPECT_EQ(world.engine.starts, 1);
  EXPECT_FALSE(controller().activePhysicalFnGestureID());
  EXPECT_EQ(controller().fnGesturePolicy().phase.kind, FnDualGesturePolicy::Phase::Kind::idle);
}

// Input under a privacy boundary: a stale press is dropped without touching the active gesture; a press during
// secure keyboard input dispatches nothing and raises the secure-input boundary.
TEST_F(DictationControllerTest, StaleAndSecureInputPressesStartNothing) {
  connect();
  const PrivacyEffectPermit old = world.permit();
  world.fence.revoke();
  world.fence.resume();
  press();
  const auto gesture = controller().activePhysicalFnGestureID();
  ASSERT_TRUE(gesture);
  controller().handlePhysicalFnPress(uptimeSeconds(), old);
  run();
  EXPECT_EQ(controller().activePhysicalFnGestureID(), gesture);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::dictation);

  // The active gesture's own permit, now stale, tears the turn down.
  const auto turn = *controller().activeSessionTurn();
  const PrivacyEffectPermit current = world.permit();
  world.fence.revoke();
  controller().handlePhysicalFnRelease(uptimeSeconds(), Origin::physical, current);
  run();
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(world.ledger.current()->insertion, TurnLedger::InsertionState::cancelled);
  EXPECT_EQ(net.sentTypes().back(), "turn.cancel") << "aborted while capturing, before insertion";
  EXPECT_EQ(net.sentJSON().back()["turn_id"], turn.idString());
  world.fence.resume();

  world.privacy.secureEventInput = true;
  const auto starts = world.engine.starts;
  controller().handlePhysicalFnPress(uptimeSeconds(), world.permit());
  run();
  EXPECT_EQ(world.engine.starts, starts);
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
}

// The start itself refuses under secure keyboard input, and the refused effect returns the arbiter to idle.
TEST_F(DictationControllerTest, SecureInputAtStartRaisesTheBoundaryAndAbortsTheEffect) {
  world.privacy.secureEventInput = true;
  controller().dispatchSession(SessionArbiter::Event::fnDown());
  run();
  EXPECT_EQ(world.privacy.calls, (std::vector<std::string>{"activateSecureInput"}));
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_EQ(world.engine.starts, 0);
}

// After the ledger leaves ready no frame is sent and forwarding stops; an empty claim sends nothing.
TEST_F(DictationControllerTest, ForwardingStopsOnceTheInsertionBeganAndEmptyAudioSendsNothing) {
  startHeldDictation();
  world.capture(pcm(960, 1));
  run();
  ASSERT_EQ(sentPayloads().size(), 1u);

  EXPECT_TRUE(controller().sendCapturedAudio(Bytes{}));
  world.ledger.cancel();
  world.capture(pcm(960, 2));
  run();
  EXPECT_EQ(sentPayloads().size(), 1u);
  EXPECT_FALSE(controller().forwarding());
}

TEST_F(DictationControllerTest, CheckpointRotationMovesTheCaptureToANewGenerationUnderANewAuthorization) {
  startHeldDictation();
  world.capture(pcm(960, 1));
  run();
  const auto before = controller().captureAudioGeneration();
  const auto oldMetadata = world.engine.metadata();
  const auto snapshot = controller().adoptCaptureCheckpointAndRotateBuffer();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pcm16, pcm(960, 1));
  EXPECT_TRUE(snapshot->unforwardedPCM16().empty());
  EXPECT_NE(controller().captureAudioGeneration(), before);
  // The old owner's chunk is refused at the queue; the new owner's is forwarded.
  controller().onCapturedChunk(pcm(960, 9), oldMetadata);
  world.capture(pcm(960, 2));
  run();
  const auto payloads = sentPayloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1], pcm(960, 2));
}

// A chunk queued before the fence moved is dropped at the drain; a capture block stops the microphone at the
// next chunk.
TEST_F(DictationControllerTest, ChunksUnderALapsedPermitOrACaptureBlockAreNotForwarded) {
  startHeldDictation();
  world.capture(pcm(960, 1));
  world.fence.revoke();
  run();
  EXPECT_TRUE(sentPayloads().empty());
  world.fence.resume();

  // The fence moved, so this capture's authorization is dead too: a fresh start under the new epoch.
  controller().settleSessionTurn(*controller().activeSessionTurn(), SettleOutcome::aborted, true, std::nullopt);
  release();
  press();
  advance(200ms);
  ackTurn();
  world.privacy.screenLock = true;
  const int stops = world.engine.syncStops;
  world.capture(pcm(960, 2));
  run();
  EXPECT_EQ(world.engine.syncStops, stops + 1) << "the chunk found the screen locked and stopped the capture";
  EXPECT_FALSE(controller().activeCapturePrivacyPermit());
  EXPECT_TRUE(sentPayloads().empty());
}

// Audio queued under the authorization a route change replaced is still delivered, in order, in the same drain.
TEST_F(DictationControllerTest, AudioQueuedBeforeARouteChangeRebindIsStillForwarded) {
  startHeldDictation();
  world.capture(pcm(960, 1));  // queued, not drained yet
  const auto previous = world.engine.changeRoute();
  ASSERT_TRUE(controller().rebindCapturePCMIngressAfterRouteChange(previous, *world.engine.currentCaptureReceipt(),
                                                                   controller().captureAudioGeneration()));
  world.capture(pcm(960, 2));
  run();
  const auto payloads = sentPayloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], pcm(960, 1));
  EXPECT_EQ(payloads[1], pcm(960, 2));
  // A rebind from a receipt that is not the engine's current one is refused.
  EXPECT_FALSE(
      controller().rebindCapturePCMIngressAfterRouteChange(previous, previous, controller().captureAudioGeneration()));
}

TEST_F(DictationControllerTest, IngressOverflowIsACaptureDeathThatAbortsTheTurn) {
  const auto turn = startHeldDictation();
  // Past the queue's own budget the capture buffer keeps the audio; past the buffer's bound, undrained, it ends.
  world.capture(pcm(world.buffer.maximumBytes(), 1));
  world.capture(pcm(2, 1));
  run();
  EXPECT_TRUE(world.logged("采集死亡收口（pcm_ingress_overflow）"));
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(controller().sessionState().turn, Face::idle);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::none);
  EXPECT_TRUE(showed("麦克风无输入；本轮已收口，请检查蓝牙或输入设备后重试"));
  EXPECT_EQ(controller().captureHealthNote(), "无输入（自愈已用尽）");
  EXPECT_EQ(net.sentJSON().back()["type"], "turn.cancel");
  EXPECT_EQ(net.sentJSON().back()["generation"], turn.generation);
  EXPECT_EQ(controller().sessionShadowDrift(), 0);
}

TEST_F(DictationControllerTest, CaptureLimitHandsALongDictationToTheCheckpoint) {
  struct CountingRecovery final : fixtures::NoRecovery {
    int checkpoints = 0;
    void checkpointDictationSegment() override { ++checkpoints; }
  };
  CountingRecovery recovery;
  DictationWorld other{net.main, net.clock, {.recovery = &recovery}};
  other.stream = net.stream.get();
  other.controller->handlePhysicalFnPress(uptimeSeconds(), other.permit());
  run();
  ASSERT_TRUE(other.controller->captureLimitArmed());
  advance(299s);
  EXPECT_EQ(recovery.checkpoints, 0);
  advance(1s);
  EXPECT_EQ(recovery.checkpoints, 1);
  EXPECT_TRUE(other.logged("录音达到 5 分钟安全段上限，checkpoint 续录"));
}

// The dispatcher: an awaited agent response is settled without an arbiter event before the dictation starts;
// a privacy boundary plays the alarm sound unless fully silent; a capture death without a reason says "unknown".
TEST_F(DictationControllerTest, DispatchPerformsEffectsInOrderAndAbsorbsNestedEvents) {
  controller().dispatchSession(SessionArbiter::Event::promptReviewStarted());
  EXPECT_EQ(controller().sessionState().turn, Face::awaitingAgentResponse);
  EXPECT_EQ(controller().sessionShadowDrift(), 1) << "nothing live shows an awaited agent response";
  EXPECT_TRUE(
      world.logged("Arbiter 真相校验分歧 #1 after=batch stored=awaitingAgentResponse/speech=0 observed=idle/speech=0"));

  controller().handlePhysicalFnPress(uptimeSeconds(), world.permit());
  run();
  EXPECT_EQ(controller().sessionState().turn, Face::dictating);
  ASSERT_TRUE(controller().activeSessionTurn());

  controller().dispatchSession(SessionArbiter::Event::privacyBoundary(SessionArbiter::PrivacyReason::screenLocked));
  EXPECT_EQ(world.speech.calls.back(), "sound Basso");
  EXPECT_EQ(world.privacy.calls.back(), "cancelForPrivacy 语音采集因隐私/系统状态暂停");
  world.speech.fullySilent = true;
  world.speech.calls.clear();
  controller().dispatchSession(SessionArbiter::Event::fnDown());
  run();
  controller().dispatchSession(SessionArbiter::Event::privacyBoundary(SessionArbiter::PrivacyReason::user));
  EXPECT_TRUE(std::find(world.speech.calls.begin(), world.speech.calls.end(), "sound Basso") ==
              world.speech.calls.end());

  controller().dispatchSession(SessionArbiter::Event::captureDied());
  EXPECT_TRUE(world.logged("采集死亡收口（unknown）"));
  EXPECT_EQ(controller().sessionState(), (SessionArbiter::State{Face::idle, false}));
}

TEST_F(DictationControllerTest, FreshPressAfterAnAwaitedAgentTurnSettlesItWithoutAnArbiterEvent) {
  connect();
  press();
  const auto first = *controller().activeSessionTurn();
  advance(1s);
  world.capture(pcm(24'000, 1));
  release();
  // The committed dictation handed to the agent: its turn is still the session's, awaiting the agent's answer.
  world.voiceTurn.pendingUnified = first;
  controller().handSessionTurnToAgent(first);
  ASSERT_EQ(controller().sessionState().turn, Face::awaitingAgentResponse);
  EXPECT_EQ(controller().sessionShadowDrift(), 0);
  // The answer's speech starts while the agent still plans, and again once planning ended and the answer is
  // delivered: either way the record agrees with what runs.
  for (const bool planning : {true, false}) {
    if (!planning) world.voiceTurn.pendingUnified.reset();
    world.speech.speaking = true;
    controller().dispatchSession(SessionArbiter::Event::speakingChanged(true));
    EXPECT_EQ(controller().sessionShadowDrift(), 0) << world.logs.back();
    world.speech.speaking = false;
    controller().dispatchSession(SessionArbiter::Event::speakingChanged(false));
  }
  press();
  EXPECT_EQ(controller().sessionState().turn, Face::dictating);
  EXPECT_NE(*controller().activeSessionTurn(), first);
}

// Settlement runs once, whatever path ends the turn, and tears down by outcome and ledger state.
TEST_F(DictationControllerTest, SettlementTableOfEndings) {
  struct Row {
    const char* name;
    SettleOutcome outcome;
    bool captureRunning;                                    // settle while capturing, else after the release
    std::optional<TurnLedger::InsertionState> ledgerState;  // moved there before settling
    bool withStream;
    bool expectCancelFrame;
    bool expectLedgerCancelled;
  };
  const Row rows[] = {
      {"delivered while capturing", SettleOutcome::delivered, true, std::nullopt, true, false, false},
      {"aborted while capturing", SettleOutcome::aborted, true, std::nullopt, true, true, true},
      {"aborted while capturing, no stream", SettleOutcome::aborted, true, std::nullopt, false, false, true},
      {"aborted after release, nothing pending", SettleOutcome::aborted, false, std::nullopt, true, false, true},
      {"aborted after insertion began", SettleOutcome::aborted, true, TurnLedger::InsertionState::inserted, true, false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixtures::StreamHarness gateway;
    DictationWorld w{gateway.main, gateway.clock};
    w.stream = row.withStream ? gateway.stream.get() : nullptr;
    gateway.connect();
    w.controller->handlePhysicalFnPress(1000, w.permit());
    gateway.run();
    const TurnReference turn = *w.controller->activeSessionTurn();
    if (!row.captureRunning) {
      gateway.clock.advance(1s);
      w.capture(pcm(24'000, 1));
      w.controller->handlePhysicalFnRelease(1001, Origin::physical, w.permit());
      gateway.run();
      ASSERT_TRUE(w.controller->pendingDictation);
      w.controller->pendingDictation.reset();
    }
    if (row.ledgerState == TurnLedger::InsertionState::inserted) {
      // The accepted result's insertion ran.
      TurnFinalResult result;
      result.turnID = turn.id;
      result.generation = turn.generation;
      result.resultID = "r1";
      result.authoritative = result.complete = true;
      ASSERT_TRUE(w.ledger.accept(result));
      ASSERT_TRUE(w.ledger.beginInsertion());
      w.ledger.finishInsertion(TurnLedger::InsertionState::inserted);
    }
    const auto sentBefore = row.withStream ? gateway.sentTypes().size() : 0;
    const int stopsBefore = w.engine.syncStops;
    EXPECT_TRUE(w.controller->settleSessionTurn(turn, row.outcome, true, std::nullopt));
    gateway.run();
    const auto sent = row.withStream ? gateway.sentTypes() : std::vector<std::string>{};
    const bool cancelSent = sent.size() > sentBefore && sent.back() == "turn.cancel";
    EXPECT_EQ(cancelSent, row.expectCancelFrame);
    EXPECT_EQ(w.ledger.current()->insertion == TurnLedger::InsertionState::cancelled, row.expectLedgerCancelled);
    EXPECT_FALSE(w.controller->activeSessionTurn());
    // A delivery while still capturing does not move the arbiter out of dictating.
    EXPECT_EQ(w.controller->sessionState().turn,
              row.outcome == SettleOutcome::delivered && row.captureRunning ? Face::dictating : Face::idle);
    EXPECT_EQ(w.controller->captureMode(), VoiceCaptureMode::none);
    EXPECT_EQ(w.engine.syncStops, stopsBefore + (row.captureRunning ? 1 : 0));
    EXPECT_FALSE(w.controller->captureAudioGeneration());
    EXPECT_FALSE(w.controller->captureLimitArmed());
    EXPECT_FALSE(w.controller->dictateStartTimerArmed());
    EXPECT_FALSE(w.controller->activeVoiceTurnWriteAuthority());
    ASSERT_FALSE(w.textDelivery.cancelled.empty());
    EXPECT_EQ(w.textDelivery.cancelled.back(), (TextDeliveryGenerationFence{turn.idString(), 1}));
    EXPECT_EQ(w.reviews.calls.back(), "reevaluate");
    EXPECT_EQ(std::count(w.reviews.calls.begin(), w.reviews.calls.end(), "revokePrompt"),
              row.outcome == SettleOutcome::aborted ? 1 : 0);

    // Once only, whatever the second outcome.
    EXPECT_FALSE(w.controller->settleSessionTurn(turn, SettleOutcome::aborted, true, std::nullopt));
    EXPECT_TRUE(w.logged("Turn 结算忽略：旧代或已结算 " + turn.idString() + "#1"));
  }
}

TEST_F(DictationControllerTest, SettlingAnOlderTurnLeavesTheNewerOneAlone) {
  connect();
  press();
  const auto first = *controller().activeSessionTurn();
  controller().settleSessionTurn(first, SettleOutcome::aborted, true, std::nullopt);
  release();
  press();
  ASSERT_TRUE(controller().activeSessionTurn());
  const auto second = *controller().activeSessionTurn();
  EXPECT_FALSE(controller().settleSessionTurn(first, SettleOutcome::aborted, true, std::nullopt));
  EXPECT_EQ(controller().activeSessionTurn(), second);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::dictation);
  EXPECT_TRUE(controller().captureLimitArmed());
  EXPECT_EQ(world.ledger.current()->insertion, TurnLedger::InsertionState::ready);
}

TEST_F(DictationControllerTest, SettlementKeepsAPreservedBufferGenerationAndWithoutArbiterLeavesTheFace) {
  press();
  const auto turn = *controller().activeSessionTurn();
  const auto generation = controller().captureAudioGeneration();
  ASSERT_TRUE(generation);
  EXPECT_TRUE(controller().settleSessionTurn(turn, SettleOutcome::delivered, false, generation));
  EXPECT_EQ(controller().captureAudioGeneration(), generation);
  EXPECT_EQ(world.buffer.activeGeneration(), generation);
  EXPECT_EQ(controller().sessionState().turn, Face::dictating) << "the arbiter was not told";
  EXPECT_FALSE(controller().activeSessionTurn());
  EXPECT_EQ(world.reviews.calls.back(), "reevaluate");
}

// What the privacy boundary does without a turn: the capture state cleared, then the buffer generation cancelled.
TEST_F(DictationControllerTest, PrivacyClearingWithoutATurnDropsCaptureStateAndBuffer) {
  press();
  const auto turn = *controller().activeSessionTurn();
  const auto generation = controller().captureAudioGeneration();
  controller().settleSessionTurn(turn, SettleOutcome::aborted, false, generation);
  ASSERT_EQ(world.buffer.activeGeneration(), generation);
  controller().pendingDictation = PendingDictation{};
  controller().clearCaptureForPrivacy();
  controller().cancelCaptureAudioBuffer();
  EXPECT_FALSE(controller().pendingDictation);
  EXPECT_EQ(controller().captureMode(), VoiceCaptureMode::none);
  EXPECT_FALSE(controller().captureAudioGeneration());
  EXPECT_FALSE(world.buffer.activeGeneration());
  EXPECT_FALSE(controller().forwarding());
}

// The debounce fires before the stream is connected: nothing is sent; the connected stream's "turn.start" later
// carries the audio captured meanwhile from its first byte.
TEST_F(DictationControllerTest, DebounceBeforeTheStreamConnectsSendsNothingUntilTheStartIsSent) {
  press();
  world.capture(pcm(960, 1));
  run();
  advance(200ms);
  EXPECT_TRUE(controller().dictateDebouncePassed());
  EXPECT_FALSE(controller().wsStartSent());
  connect();
  controller().sendDictateStart();
  run();
  ackTurn();
  EXPECT_EQ(net.sentTypes().back(), "turn.start");
  ASSERT_EQ(sentPayloads().size(), 1u);
  EXPECT_EQ(sentPayloads()[0], pcm(960, 1));
}

// A bounded session owns the key while it runs: a recording is paused and the release swallowed; a capturing
// conversation is committed at the press instant.
TEST_F(DictationControllerTest, BoundedSessionsTakeTheKeyBeforeDictation) {
  struct ScriptedBounded final : NoBoundedSessions {
    RecordingPhase recording = RecordingPhase::idle;
    ConversationPhase conversation = ConversationPhase::idle;
    bool swallow = false;
    std::vector<std::string> calls;
    RecordingPhase recordingPhase() const override { return recording; }
    bool recordingSessionActive() const override { return recording != RecordingPhase::idle; }
    ConversationPhase conversationPhase() const override { return conversation; }
    std::optional<TurnReference> conversationTurn() const override {
      if (conversation == ConversationPhase::idle) return std::nullopt;
      return TurnReference{Uuid(Uuid::ByteArray{1}), 1, TurnMode::dictate};
    }
    void swallowNextRecordingFnUp() override { swallow = true; }
    void swallowNextConversationFnUp() override { swallow = true; }
    bool takeSwallowedFnUp() override { return std::exchange(swallow, false); }
    void pauseRecordingForFnVoiceTurn() override { calls.push_back("pause"); }
    void requestConversationCommit(std::uint64_t at) override { calls.push_back("commit " + std::to_string(at)); }
  };
  ScriptedBounded bounded;
  DictationWorld other{net.main, net.clock, {.bounded = &bounded}};
  auto& c = *other.controller;

  bounded.recording = BoundedSessionNeighbour::RecordingPhase::recording;
  c.handlePhysicalFnPress(1000, other.permit());
  run();
  EXPECT_EQ(bounded.calls, (std::vector<std::string>{"pause"}));
  EXPECT_EQ(other.display.titles.back(), "正在安全暂停录音…暂停后再按 右 Ctrl 说控制指令");
  c.handlePhysicalFnRelease(1001, Origin::physical, other.permit());
  run();
  EXPECT_FALSE(bounded.swallow) << "the release was swallowed";
  EXPECT_EQ(other.engine.starts, 0);

  bounded.recording = BoundedSessionNeighbour::RecordingPhase::idle;
  bounded.conversation = BoundedSessionNeighbour::ConversationPhase::capturing;
  c.handlePhysicalFnPress(1002.5, other.permit());
  run();
  EXPECT_EQ(bounded.calls.back(), "commit 1002500000000");
  EXPECT_EQ(c.sessionState().turn, Face::idle);
  EXPECT_EQ(other.engine.starts, 0);
}

// The long dictation's state belongs to the recovery side: a start drops stale segments and resets it, a commit
// is offered as the durable final, a settlement clears it.
TEST_F(DictationControllerTest, LongDictationStateIsResetCommittedAndClearedThroughRecovery) {
  struct RecordingRecovery final : fixtures::NoRecovery {
    std::vector<std::string> calls;
    bool dropStaleDictationSegments() override {
      calls.push_back("dropStale");
      return true;
    }
    void resetForNewDictation() override { calls.push_back("reset"); }
    void recordDurableFinalCommit(std::uint64_t at, VoiceTurnCommitLane lane) override {
      calls.push_back("final " + std::to_string(at) + " " + std::string(rawValue(lane)));
    }
    void clearForSettledDictationTurn() override { calls.push_back("cleared"); }
  };
  RecordingRecovery recovery;
  DictationWorld other{net.main, net.clock, {.recovery = &recovery}};
  other.controller->handlePhysicalFnPress(1000, other.permit());
  run();
  other.controller->handlePhysicalFnRelease(1001, Origin::physical, other.permit());
  run();
  other.controller->settleSessionTurn(*other.controller->activeSessionTurn(), SettleOutcome::delivered, true, std::nullopt);
  EXPECT_EQ(recovery.calls, (std::vector<std::string>{"dropStale", "reset", "final 1001000000000 intent", "cleared"}));
  EXPECT_TRUE(other.logged("新 右 Ctrl 丢弃上一轮易失长听写片段；同一手势继续"));
}

TEST(DictationDictionaryTest, JoinsTrimmedFirstSpellingsInOrderUpToNinetySix) {
  EXPECT_EQ(DictationController::gatewayDictionary(std::vector<std::string>{"  Roridud \n", "RORIDUD", "", "Zed"}, {},
                                                   {}, {}, false),
            "Roridud\u3001Zed");
  EXPECT_EQ(DictationController::gatewayDictionary(std::vector<std::string>{"b", "c"}, {"B", "p"}, {"q"}, {"s"}, false),
            "s\u3001B\u3001p\u3001q\u3001c");
  EXPECT_EQ(DictationController::gatewayDictionary(std::vector<std::string>{"a"}, {"b"}, {}, {}, true), "");
  EXPECT_EQ(DictationController::gatewayDictionary(std::nullopt, {}, {}, {}, false), "");
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("w" + std::to_string(i));
  const auto joined = DictationController::gatewayDictionary(many, {}, {}, {}, false);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\xe3'), 95) << "96 entries, 95 separators";
  EXPECT_TRUE(joined.ends_with("w95"));
}

TEST_F(DictationControllerTest, ContextTailIsTheLastTwoHundredCharactersWithBreaksAsSpaces) {
  struct LongDictation final : fixtures::NoRecovery {
    std::string text;
    std::optional<std::string> lastDictationSegmentText() const override { return text; }
  };
  LongDictation recovery;
  for (int i = 0; i < 25; ++i) recovery.text += "abc\r\ndefg";  // 25 x 8 characters ("\r\n" is one), then 50 more
  recovery.text += std::string(50, 'z');
  DictationWorld other{net.main, net.clock, {.recovery = &recovery}};
  const std::string tail = other.controller->dictationContextTail();
  EXPECT_EQ(tail.find('\n'), std::string::npos);
  EXPECT_EQ(tail.find('\r'), std::string::npos);
  EXPECT_TRUE(tail.ends_with(std::string(50, 'z')));
  // 150 characters before the z's: 18 whole units and "c", CRLF, "defg" of one more; CRLF became two spaces.
  EXPECT_EQ(tail.size(), 7u + 18u * 9u + 50u);
  EXPECT_TRUE(tail.starts_with("c  defgabc  defg"));

  other.qa.active = true;
  EXPECT_EQ(other.controller->transcriptionDictionary(), "");
}

}  // namespace
}  // namespace roridud
