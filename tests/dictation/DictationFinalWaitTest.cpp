// The final wait, the gateway stream's events, the whole-utterance upload's start and the engine's capture reports,
// on a manual executor and clock with the gateway stream over scripted sockets: the test plays the gateway.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "gateway/TurnAudioFrame.hpp"
#include "gateway/support/StreamHarness.hpp"
#include "support/DictationHarness.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using fixtures::DictationWorld;
using FinalWaitFace = SessionArbiter::TurnFace;

Bytes finalWaitAudio(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

json::Value streamFinal(const TurnReference& turn, std::uint32_t generation, bool complete, bool retryable,
                        std::string reason = "") {
  return json::Value{{"type", "transcript.final"},
                     {"turn_id", turn.idString()},
                     {"generation", generation},
                     {"result_id", "result-" + std::to_string(generation)},
                     {"raw_text", "hello"},
                     {"final_text", "Hello."},
                     {"authoritative", true},
                     {"complete", complete},
                     {"degraded", false},
                     {"requires_confirmation", false},
                     {"retryable", retryable},
                     {"reason", std::move(reason)},
                     {"risk_flags", json::Value::array()},
                     {"transcript_source", "streaming"}};
}

// One dictation against the scripted gateway, the stream's events reaching the controller.
struct FinalWaitRig {
  fixtures::StreamHarness net;
  fixtures::ScriptedRecovery recovery;
  DictationWorld world{net.main, net.clock, {.recovery = &recovery}};

  FinalWaitRig() {
    world.stream = net.stream.get();
    recovery.controller = world.controller.get();
    net.stream->onEvent = [this](const GatewayStreamEvent& event) {
      net.events.push_back(event);
      world.controller->handleStreamEvent(event);
    };
  }

  DictationController& controller() { return *world.controller; }
  void advance(std::chrono::nanoseconds d) {
    net.clock.advance(d);
    net.run();
  }
  [[nodiscard]] double uptimeSeconds() const { return static_cast<double>(net.clock.uptime().count()) / 1e9; }
  void press() {
    controller().handlePhysicalFnPress(uptimeSeconds(), world.permit());
    net.run();
  }
  void release() {
    controller().handlePhysicalFnRelease(uptimeSeconds(), ModifierFlagsInterpreter::ReleaseOrigin::physical,
                                         world.permit());
    net.run();
  }
  void ackTurn(std::int64_t windowBytes = 10'000'000) {
    const auto& turn = world.ledger.current()->turn;
    net.receive(json::Value{{"type", "turn.ack"},
                            {"protocol", 2},
                            {"turn_id", turn.idString()},
                            {"generation", turn.generation},
                            {"audio_window_bytes", windowBytes},
                            {"max_audio_frame_bytes", 48'000},
                            {"credit_bytes", windowBytes}});
  }
  // A held dictation whose "turn.start" the gateway acknowledged with a window of `windowBytes`.
  TurnReference startStreaming(std::int64_t windowBytes = 10'000'000) {
    net.connect();
    press();
    advance(200ms);
    ackTurn(windowBytes);
    return *controller().activeSessionTurn();
  }
  // After a drop: the reconnect timer's connection opens and is welcomed.
  void reconnect() {
    advance(DictationController::kGatewayReconnectInterval);
    net.socket()->open();
    net.run();
    net.receive(json::Value{{"type", "protocol.welcome"}, {"selected", 2}});
  }
  // A hold with "turn.start" sent and acknowledged, `bytes` of audio captured, then released.
  TurnReference holdAndRelease(std::size_t bytes, bool connected = true) {
    if (connected) net.connect();
    press();
    advance(200ms);
    if (connected) ackTurn();
    const TurnReference turn = *controller().activeSessionTurn();
    // In chunks the ingress queue's byte budget admits, as the audio thread hands them over.
    const Bytes audio = finalWaitAudio(bytes);
    for (std::size_t at = 0; at < audio.size(); at += 24'000) {
      const auto end = std::min(audio.size(), at + 24'000);
      world.capture(Bytes(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(end)));
      net.run();
    }
    advance(1s);
    release();
    return turn;
  }
  [[nodiscard]] bool showed(const std::string& title) const {
    for (const auto& t : world.display.titles) {
      if (t == title || t == "! " + title) return true;
    }
    return false;
  }
  [[nodiscard]] bool fallbackStarted() const {
    return world.controller->pendingDictation && world.controller->pendingDictation->fallbackStarted;
  }
};

TEST(DictationFinalWaitTest, FinalResultTimerGrowsWithTheAudioUpToSixtyTwoSeconds) {
  EXPECT_EQ(DictationController::finalResultTimeout(0), 32s);
  EXPECT_EQ(DictationController::finalResultTimeout(480'000), 33s);       // 10 s
  EXPECT_EQ(DictationController::finalResultTimeout(14'400'000), 62s);    // 300 s
  EXPECT_EQ(DictationController::finalResultTimeout(28'800'000), 62s);    // 600 s
}

// At most 0.35 s is a misfire: the started stream turn is cancelled and the turn ends. Anything longer is
// committed with the ledger's counts and the digest of the whole utterance, and waited for.
TEST(DictationFinalWaitTest, MisfireBoundaryAndCommit) {
  struct Row {
    std::size_t bytes;
    bool committed;
  };
  for (const Row row : {Row{16'800, false}, Row{16'802, true}}) {
    SCOPED_TRACE(row.bytes);
    FinalWaitRig rig;
    const TurnReference turn = rig.holdAndRelease(row.bytes);
    const auto sent = rig.net.sentJSON();
    EXPECT_EQ(rig.world.timings.back(), turn.idString() + " intent " + std::to_string(row.bytes / 48'000.0));
    if (!row.committed) {
      EXPECT_EQ(sent.back()["type"], "turn.cancel");
      EXPECT_EQ(sent.back()["turn_id"], turn.idString());
      EXPECT_TRUE(rig.world.logged("录音 0.35 秒，视为误触丢弃"));
      EXPECT_FALSE(rig.controller().activeSessionTurn());
      EXPECT_EQ(rig.controller().sessionState().turn, FinalWaitFace::idle);
      EXPECT_EQ(rig.world.interfaceState.state(), AppState::idle);
      continue;
    }
    const auto& commit = sent.back();
    EXPECT_EQ(commit["type"], "turn.commit");
    EXPECT_EQ(commit["turn_id"], turn.idString());
    EXPECT_EQ(commit["generation"], 1);
    EXPECT_EQ(commit["total_bytes"], 16'802);
    EXPECT_EQ(commit["total_frames"], rig.net.socket()->sentBinaries().size());
    EXPECT_EQ(commit["sha256"], hex::encode(crypto::sha256(finalWaitAudio(16'802))));
    EXPECT_TRUE(rig.world.logged("右 Ctrl 结束手势，录音 0.4 秒，转写中"));
    EXPECT_TRUE(rig.showed("转写中…"));
    ASSERT_TRUE(rig.controller().pendingDictation);
    EXPECT_EQ(rig.controller().pendingDictation->audio, finalWaitAudio(16'802));
    EXPECT_EQ(rig.controller().pendingDictation->appName, "Editor");
    EXPECT_EQ(rig.controller().sessionState().turn, FinalWaitFace::awaitingDictation);

    // 32 s plus a tenth of 0.35 s of audio: the timer then hands the utterance to the upload.
    rig.advance(32s);
    EXPECT_FALSE(rig.fallbackStarted());
    rig.advance(36ms);
    EXPECT_TRUE(rig.world.logged("WS 转写超时，转 HTTP 兜底"));
    EXPECT_TRUE(rig.world.logged("整段上传转写（HTTP 兜底）"));
    EXPECT_TRUE(rig.fallbackStarted());
  }
}

// A stream that is not connected, or never took "turn.start", cannot take the commit: the upload starts at once
// and no timer is armed.
TEST(DictationFinalWaitTest, CommitWithoutAStreamTurnGoesStraightToTheUpload) {
  FinalWaitRig rig;
  rig.holdAndRelease(24'000, /*connected=*/false);
  EXPECT_TRUE(rig.net.connector.connections().empty() || rig.net.socket()->sentTexts().empty());
  EXPECT_TRUE(rig.fallbackStarted());
  EXPECT_FALSE(rig.controller().finalResultTimerArmed());
  EXPECT_TRUE(rig.world.logged("整段上传转写（HTTP 兜底）"));
  // Without a transport the upload fails as a transport failure, through durability.
  ASSERT_EQ(rig.recovery.calls.size(), 1u);
  EXPECT_EQ(rig.recovery.calls[0].rfind("fail " + rig.controller().pendingDictation->turn.idString() + " 转写失败：", 0),
            0u);
}

// The configuration went away (a reload) while the final was awaited: when the timer fires the upload cannot be
// made, the turn fails at once, and the upload counts as started.
TEST(DictationFinalWaitTest, UploadWithoutConfigurationFailsTheTurn) {
  FinalWaitRig rig;
  const TurnReference turn = rig.holdAndRelease(24'000);
  rig.world.config.reset();
  rig.advance(DictationController::finalResultTimeout(24'000));
  EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"fail " + turn.idString() + " 配置不可用，转写未执行"}));
  EXPECT_TRUE(rig.fallbackStarted());
  rig.controller().httpFallbackDictation();
  EXPECT_EQ(rig.recovery.calls.size(), 1u) << "a second call does nothing";
}

// Every stream event reaching a committed dictation: what is delivered, what goes to the upload, what is dropped.
TEST(DictationFinalWaitTest, StreamEventsOnACommittedDictation) {
  struct Row {
    const char* name;
    std::function<json::Value(const TurnReference&)> message;
    std::vector<std::string> calls;  // "<turn>" stands for the turn's identifier
    bool fallback;
    const char* log;
  };
  const Row rows[] = {
      {"authoritative complete final", [](const TurnReference& t) { return streamFinal(t, 1, true, false); },
       {"deliver Hello."}, false, nullptr},
      {"final of another generation", [](const TurnReference& t) { return streamFinal(t, 2, true, false); }, {},
       false, "忽略旧 generation 的转写结果"},
      {"retryable incomplete final without a reason",
       [](const TurnReference& t) { return streamFinal(t, 1, false, true); }, {}, true,
       "WS 未获得 authoritative final（reason=unknown），转整段 HTTP 兜底"},
      {"retryable incomplete final with a reason",
       [](const TurnReference& t) { return streamFinal(t, 1, false, true, "asr_timeout"); }, {}, true,
       "WS 未获得 authoritative final（reason=asr_timeout），转整段 HTTP 兜底"},
      {"incomplete final, not retryable", [](const TurnReference& t) { return streamFinal(t, 1, false, false); }, {},
       false, nullptr},
      {"retry of the dictation",
       [](const TurnReference& t) {
         return json::Value{{"type", "turn.retry"}, {"turn_id", t.idString()}, {"generation", 1},
                            {"mode", "dictate"}, {"reason", "asr_restart"}};
       },
       {}, true, "Turn 需要整段重跑（asr_restart）"},
      {"retry of an agent turn",
       [](const TurnReference& t) {
         return json::Value{{"type", "turn.retry"}, {"turn_id", t.idString()}, {"generation", 1}, {"mode", "agent"}};
       },
       {}, false, nullptr},
      {"server error of the dictation",
       [](const TurnReference&) {
         return json::Value{{"type", "error"}, {"scope", "dictate"}, {"message", "asr down"}};
       },
       {}, true, "网关报错 [dictate] asr down"},
      {"server error of another scope",
       [](const TurnReference&) { return json::Value{{"type", "error"}, {"scope", "agent"}, {"message", "busy"}}; },
       {}, false, "网关报错 [agent] busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FinalWaitRig rig;
    const TurnReference turn = rig.holdAndRelease(24'000);
    ASSERT_TRUE(rig.controller().finalResultTimerArmed());
    rig.net.receive(row.message(turn));
    std::vector<std::string> calls = rig.recovery.calls;
    // The upload itself fails here for want of a transport; only whether it started matters.
    std::erase_if(calls, [](const std::string& c) { return c.rfind("fail ", 0) == 0; });
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(rig.fallbackStarted(), row.fallback);
    // The upload stops the final-result timer; otherwise it keeps running.
    EXPECT_EQ(rig.controller().finalResultTimerArmed(), !row.fallback);
    if (row.log != nullptr) {
      EXPECT_TRUE(rig.world.logged(row.log));
    }
  }
}

// The final wait's timer fired and the upload is under way when the stream's final arrives: it is still the
// pending turn's, and goes to delivery, where the turn ledger takes the first result.
TEST(DictationFinalWaitTest, FinalAfterTheTimerFiredIsStillDelivered) {
  FinalWaitRig rig;
  const TurnReference turn = rig.holdAndRelease(480'000);
  rig.advance(33s - 1ms);
  EXPECT_FALSE(rig.fallbackStarted());
  rig.advance(1ms);
  ASSERT_TRUE(rig.fallbackStarted());
  rig.net.receive(streamFinal(turn, 1, true, false));
  EXPECT_EQ(rig.recovery.calls.back(), "deliver Hello. after-fallback");
}

// The stream drops during a capture: the start state is lost, one repeating 5-second timer reopens the connection,
// and once it is back "turn.start" goes out again for the same turn with the audio captured so far.
TEST(DictationFinalWaitTest, ReconnectDuringCaptureSendsTheStartAgain) {
  FinalWaitRig rig;
  rig.net.connect();
  rig.press();
  rig.advance(200ms);
  rig.ackTurn();
  const TurnReference turn = *rig.controller().activeSessionTurn();
  rig.world.capture(finalWaitAudio(9'600));
  rig.net.run();
  ASSERT_TRUE(rig.controller().wsStartSent());

  rig.net.socket()->failReceive("connection reset");
  rig.net.run();
  EXPECT_FALSE(rig.controller().wsStartSent());
  EXPECT_FALSE(rig.controller().forwarding());
  EXPECT_TRUE(rig.controller().gatewayReconnectTimerArmed());
  EXPECT_FALSE(rig.fallbackStarted()) << "nothing is committed yet";
  // A second report while the timer runs keeps the one timer.
  rig.controller().handleStreamEvent(GatewayStreamEvent{GatewayStreamEvent::Disconnected{"again"}});
  EXPECT_TRUE(rig.world.logged("网关 WS 断开：again"));
  rig.world.capture(finalWaitAudio(4'800));
  rig.net.run();

  const auto connectionsBefore = rig.net.connector.connections().size();
  rig.advance(4s);
  EXPECT_EQ(rig.net.connector.connections().size(), connectionsBefore);
  rig.advance(1s);
  ASSERT_EQ(rig.net.connector.connections().size(), connectionsBefore + 1);
  rig.advance(5s);  // an attempt in flight: the tick opens nothing more
  EXPECT_EQ(rig.net.connector.connections().size(), connectionsBefore + 1);

  rig.net.socket()->open();
  rig.net.run();
  rig.net.receive(json::Value{{"type", "protocol.welcome"}, {"selected", 2}});
  EXPECT_FALSE(rig.controller().gatewayReconnectTimerArmed());
  EXPECT_EQ(rig.recovery.streamConnections, 2) << "the first connection and the reconnection";
  EXPECT_TRUE(rig.controller().wsStartSent());
  const auto sent = rig.net.sentJSON();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["type"], "turn.start");
  EXPECT_EQ(sent[1]["turn_id"], turn.idString());
}

// A committed dictation whose stream drops twice is uploaded once.
TEST(DictationFinalWaitTest, TwoDisconnectsOfACommittedDictationUploadOnce) {
  FinalWaitRig rig;
  rig.holdAndRelease(24'000);
  rig.net.socket()->failReceive("reset");
  rig.net.run();
  rig.controller().handleStreamEvent(GatewayStreamEvent{GatewayStreamEvent::Disconnected{"reset"}});
  EXPECT_TRUE(rig.fallbackStarted());
  EXPECT_EQ(std::count(rig.world.logs.begin(), rig.world.logs.end(), "整段上传转写（HTTP 兜底）"), 1);
  EXPECT_TRUE(rig.controller().gatewayReconnectTimerArmed());
}

// A server error of the dictation's scope while it still captures only resets the start state.
TEST(DictationFinalWaitTest, DictationServerErrorDuringCaptureResetsTheStart) {
  FinalWaitRig rig;
  rig.net.connect();
  rig.press();
  rig.advance(200ms);
  ASSERT_TRUE(rig.controller().wsStartSent());
  rig.net.receive(json::Value{{"type", "error"}, {"scope", "dictate"}, {"message", "x"}});
  EXPECT_FALSE(rig.controller().wsStartSent());
  EXPECT_FALSE(rig.controller().forwarding());
  EXPECT_FALSE(rig.controller().pendingDictation);
  EXPECT_FALSE(rig.world.logged("整段上传转写（HTTP 兜底）"));
}

TEST(DictationFinalWaitTest, StaleOrUnprovenStops) {
  {
    SCOPED_TRACE("a stop for a turn that is no longer the session's");
    FinalWaitRig rig;
    rig.net.connect();
    rig.press();
    const TurnReference turn = *rig.controller().activeSessionTurn();
    rig.controller().finishDictationAfterCaptureStop(TurnReference{Uuid::random(), 1, TurnMode::dictate}, {}, 0,
                                                     VoiceTurnCommitLane::intent);
    EXPECT_EQ(rig.controller().activeSessionTurn(), turn);
    EXPECT_TRUE(rig.controller().captureAudioGeneration());
    EXPECT_TRUE(rig.controller().activeCapturePrivacyPermit());
  }
  {
    SCOPED_TRACE("an unproven stop keeps the audio as salvage and ends the turn");
    FinalWaitRig rig;
    rig.recovery.queueUsable = true;
    rig.world.engine.nextStopReadiness = DictationAudioEngine::CaptureStopReceipt::Readiness::incompleteRecovery;
    const TurnReference turn = rig.holdAndRelease(24'000);
    EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"salvage 24000"}));
    EXPECT_EQ(rig.net.sentJSON().back()["type"], "turn.cancel");
    EXPECT_FALSE(rig.controller().activeSessionTurn());
    EXPECT_FALSE(rig.controller().pendingDictation);
    EXPECT_TRUE(rig.showed("麦克风恢复尚未验证；本轮未提交，请重新说一遍"));
    EXPECT_TRUE(rig.world.timings.empty());
    rig.advance(3s);
    EXPECT_EQ(rig.world.interfaceState.state(), AppState::idle);
    (void)turn;
  }
  {
    SCOPED_TRACE("a salvage that cannot be kept is logged");
    FinalWaitRig rig;
    rig.recovery.queueUsable = true;
    rig.recovery.salvageKept = false;
    rig.world.engine.nextStopReadiness = DictationAudioEngine::CaptureStopReceipt::Readiness::incompleteRecovery;
    rig.holdAndRelease(24'000);
    EXPECT_TRUE(rig.world.logged("音频恢复中止时无法追加加密 salvage；本轮未提交"));
    EXPECT_FALSE(rig.controller().activeSessionTurn());
  }
}

// The end of a long dictation: the tail is queued (empty when it is a misfire), and while an earlier segment is
// not transcribed the stream turn is cancelled and the turn left to ordered recovery.
TEST(DictationFinalWaitTest, LongDictationEndings) {
  {
    SCOPED_TRACE("earlier segment pending");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = rig.recovery.earlierIncomplete = true;
    rig.recovery.nextTail = Uuid::random();
    const TurnReference turn = rig.holdAndRelease(24'000);
    EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"tail 24000", "retry"}));
    EXPECT_EQ(rig.net.sentJSON().back()["type"], "turn.cancel");
    EXPECT_EQ(rig.world.ledger.current()->insertion, TurnLedger::InsertionState::cancelled);
    EXPECT_TRUE(rig.showed("按原顺序恢复长听写（全部音频已加密保留）…"));
    EXPECT_EQ(rig.controller().activeSessionTurn(), turn) << "ordered recovery settles it";
  }
  {
    SCOPED_TRACE("short tail after the user asked for the final");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = rig.recovery.finalWasRequested = true;
    rig.recovery.nextTail = Uuid::random();
    const TurnReference turn = rig.holdAndRelease(9'600);
    EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"tail 0", "assembly"}));
    EXPECT_EQ(rig.controller().activeSessionTurn(), turn);
  }
  {
    SCOPED_TRACE("committed tail of a long dictation");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = true;
    rig.recovery.nextTail = Uuid::random();
    rig.holdAndRelease(24'000);
    EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"tail 24000", "claim"}));
    ASSERT_TRUE(rig.controller().pendingDictation);
    EXPECT_EQ(rig.controller().pendingDictation->recoverySegmentID, rig.recovery.nextTail);
    EXPECT_EQ(rig.net.sentJSON().back()["type"], "turn.commit");
  }
  {
    SCOPED_TRACE("tail that could not be queued");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = true;
    rig.holdAndRelease(24'000);
    EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"tail 24000"}));
    EXPECT_FALSE(rig.controller().pendingDictation);
    EXPECT_NE(rig.net.sentJSON().back()["type"], "turn.commit");
  }
  for (const int bytes : {24'000, 9'600}) {
    SCOPED_TRACE("tail kept in memory on a full disk, " + std::to_string(bytes) + " bytes");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = rig.recovery.tailInMemory = true;
    rig.holdAndRelease(bytes);
    ASSERT_TRUE(rig.controller().pendingDictation) << "the live turn transcribes it; even a short one ends the dictation";
    EXPECT_FALSE(rig.controller().pendingDictation->recoverySegmentID);
    EXPECT_EQ(rig.controller().pendingDictation->audio.size(), static_cast<std::size_t>(bytes));
    EXPECT_EQ(rig.net.sentJSON().back()["type"], "turn.commit");
  }
  {
    SCOPED_TRACE("tail kept in memory while the kept segment is transcribed");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = rig.recovery.tailInMemory = rig.recovery.continuation = true;
    rig.holdAndRelease(24'000);
    EXPECT_TRUE(rig.showed("长听写收尾中（最后一段在内存中等待转写）…"));
  }
  {
    SCOPED_TRACE("a misfire-short end kept in memory while the kept segment is transcribed");
    FinalWaitRig rig;
    rig.recovery.queueUsable = rig.recovery.segments = rig.recovery.tailInMemory = rig.recovery.continuation = true;
    rig.holdAndRelease(9'600);
    EXPECT_EQ(rig.recovery.calls.front(), "tail 0") << "too short to transcribe, handed over empty";
    EXPECT_TRUE(rig.showed("长听写收尾中（音频已加密保留）…")) << "nothing of it waits to be transcribed";
    EXPECT_FALSE(rig.showed("长听写收尾中（最后一段在内存中等待转写）…"));
    EXPECT_TRUE(rig.controller().activeSessionTurn()) << "the kept segment's transcript ends the dictation";
  }
}

// Terminal reports of the engine are taken only for the capture that is current, and never while a start is
// being prepared.
TEST(DictationFinalWaitTest, CaptureDeathAndLimitUnderExactReceipts) {
  FinalWaitRig rig;
  rig.net.connect();
  rig.world.engine.holdStarts = true;
  rig.press();
  rig.controller().captureDiedCallback("no_input", CaptureGenerationReceipt{1, 7});
  EXPECT_TRUE(rig.world.logged("忽略旧代采集死亡回调")) << "a start is being prepared";
  rig.world.engine.releaseHeldStart();
  rig.net.run();
  const auto current = *rig.world.engine.currentCaptureReceipt();
  ASSERT_TRUE(rig.controller().activeSessionTurn());

  rig.controller().captureLimitCallback(CaptureGenerationReceipt{current.captureGeneration, current.ownerGeneration + 1});
  EXPECT_TRUE(rig.world.logged("忽略旧代采集限额回调"));
  rig.controller().captureLimitCallback(current);
  EXPECT_EQ(rig.recovery.calls, (std::vector<std::string>{"checkpoint"}));
  EXPECT_EQ(rig.controller().captureMode(), VoiceCaptureMode::dictation) << "the limit does not end a dictation";

  rig.world.logs.clear();
  rig.controller().captureDiedCallback("no_input", CaptureGenerationReceipt{current.captureGeneration + 1, 7});
  EXPECT_TRUE(rig.world.logged("忽略旧代采集死亡回调"));
  EXPECT_TRUE(rig.controller().activeSessionTurn());
  rig.controller().captureDiedCallback("no_input", current);
  rig.net.run();
  EXPECT_TRUE(rig.world.logged("采集死亡收口（no_input）"));
  EXPECT_FALSE(rig.controller().activeSessionTurn());
  EXPECT_EQ(rig.controller().sessionState().turn, FinalWaitFace::idle);
  EXPECT_EQ(rig.controller().sessionShadowDrift(), 0);
  EXPECT_TRUE(rig.showed("麦克风无输入；本轮已收口，请检查蓝牙或输入设备后重试"));
  rig.advance(3s);
  EXPECT_EQ(rig.world.interfaceState.state(), AppState::idle);
  // Nothing captures any more: a late report of the same capture has no owner.
  rig.controller().captureDiedCallback("no_input", current);
  EXPECT_TRUE(rig.world.logged("忽略旧代采集死亡回调"));
}

// A capture that died because its sound server went away says so, rather than pointing at the input device.
TEST(DictationFinalWaitTest, ACaptureDeathByAServerThatWentAwaySaysWhatHappened) {
  FinalWaitRig rig;
  rig.net.connect();
  rig.press();
  rig.controller().captureDiedCallback("sound_server_gone", *rig.world.engine.currentCaptureReceipt());
  rig.net.run();
  EXPECT_FALSE(rig.controller().activeSessionTurn());
  EXPECT_TRUE(rig.showed("声音服务已退出；本轮已收口，声音服务恢复后请重试"));
  EXPECT_FALSE(rig.showed("麦克风无输入；本轮已收口，请检查蓝牙或输入设备后重试"));
}

// In the synthetic QA campaign a death or an interrupted route fails the campaign instead.
TEST(DictationFinalWaitTest, SyntheticQACampaignFailsOnDeathAndInterruptedRoute) {
  FinalWaitRig rig;
  rig.world.qa.active = true;
  rig.net.connect();
  rig.press();
  const auto privacyCalls = rig.world.privacy.calls.size();
  rig.controller().handleCaptureRouteChange({true, std::nullopt, *rig.world.engine.currentCaptureReceipt()});
  rig.controller().captureDiedCallback("no_input", *rig.world.engine.currentCaptureReceipt());
  EXPECT_EQ(rig.world.qa.failures, (std::vector<std::string>{"audio_route_changed", "capture_died"}));
  EXPECT_EQ(rig.world.privacy.calls.size(), privacyCalls);
  EXPECT_TRUE(rig.controller().activeSessionTurn());
}

// A route change keeps the capture only when the engine, the ingress authorization and the privacy fence agree.
TEST(DictationFinalWaitTest, RouteChangeRebindsUnderExactReceiptsOrBecomesAPrivacyBoundary) {
  {
    SCOPED_TRACE("interrupted while nothing is live");
    FinalWaitRig rig;
    rig.controller().handleCaptureRouteChange({true, std::nullopt, CaptureGenerationReceipt{1, 1}});
    rig.net.run();
    EXPECT_EQ(rig.world.privacy.calls.size(), 1u);
    EXPECT_EQ(rig.world.interfaceState.state(), AppState::idle);
    EXPECT_TRUE(rig.showed("音频设备已切换；语音已待命"));
  }
  {
    SCOPED_TRACE("exact receipts: the capture goes on");
    FinalWaitRig rig;
    rig.net.connect();
    rig.press();
    rig.advance(200ms);
    rig.ackTurn();
    const auto previous = rig.world.engine.changeRoute();
    rig.controller().handleCaptureRouteChange({false, previous, *rig.world.engine.currentCaptureReceipt()});
    EXPECT_TRUE(rig.world.logged("活跃 capture 已按 exact route receipt 续接 PCM ingress"));
    EXPECT_EQ(std::count_if(rig.world.privacy.calls.begin(), rig.world.privacy.calls.end(),
                            [](const std::string& c) { return c.rfind("boundary", 0) == 0; }),
              0);
    rig.world.capture(finalWaitAudio(960));
    rig.net.run();
    EXPECT_EQ(rig.net.socket()->sentBinaries().size(), 1u) << "audio of the new route is forwarded";
  }
  struct Row {
    const char* name;
    std::function<void(FinalWaitRig&)> disturb;
    bool previousKnown;
  };
  const Row rows[] = {
      {"privacy epoch moved", [](FinalWaitRig& r) { r.world.fence.revoke(); r.world.fence.resume(); }, true},
      {"engine moved on again", [](FinalWaitRig& r) { (void)r.world.engine.changeRoute(); }, true},
      {"no previous receipt", [](FinalWaitRig&) {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FinalWaitRig rig;
    rig.net.connect();
    rig.press();
    const auto previous = rig.world.engine.changeRoute();
    const auto current = *rig.world.engine.currentCaptureReceipt();
    row.disturb(rig);
    rig.world.privacy.calls.clear();
    rig.controller().handleCaptureRouteChange(
        {false, row.previousKnown ? std::optional(previous) : std::nullopt, current});
    rig.net.run();
    EXPECT_EQ(rig.world.privacy.calls,
              (std::vector<std::string>{
                  "boundary " + std::to_string(static_cast<int>(SessionArbiter::PrivacyReason::routeChanged))}));
    EXPECT_TRUE(rig.showed("音频设备已切换；请重说这一句"));
    EXPECT_FALSE(rig.world.logged("活跃 capture 已按 exact route receipt 续接 PCM ingress"));
  }
}

// A bounded recording bound to the capture takes the limit and follows a route change with its own binding.
TEST(DictationFinalWaitTest, BoundRecordingTakesTheLimitAndFollowsTheRoute) {
  struct BoundRecording final : NoBoundedSessions {
    int limits = 0;
    RecordingRebind answer = RecordingRebind::binding;
    std::vector<CaptureGenerationReceipt> rebinds;
    bool recordingOwnsCaptureBuffer() const override { return true; }
    bool takeCaptureLimit() override {
      ++limits;
      return true;
    }
    RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt, CaptureGenerationReceipt to,
                                           PrivacyEffectPermit) override {
      rebinds.push_back(to);
      return answer;
    }
  };
  for (const auto answer : {BoundedSessionNeighbour::RecordingRebind::binding,
                            BoundedSessionNeighbour::RecordingRebind::continuation,
                            BoundedSessionNeighbour::RecordingRebind::refused}) {
    SCOPED_TRACE(static_cast<int>(answer));
    fixtures::StreamHarness net;
    fixtures::ScriptedRecovery recovery;
    BoundRecording bounded;
    bounded.answer = answer;
    DictationWorld world{net.main, net.clock, {.recovery = &recovery, .bounded = &bounded}};
    world.controller->handlePhysicalFnPress(1000, world.permit());
    net.run();
    const auto current = *world.engine.currentCaptureReceipt();
    world.controller->captureLimitCallback(current);
    EXPECT_EQ(bounded.limits, 1);
    EXPECT_TRUE(recovery.calls.empty()) << "the dictation's checkpoint is not asked for";

    const auto previous = world.engine.changeRoute();
    world.privacy.calls.clear();
    world.controller->handleCaptureRouteChange({false, previous, *world.engine.currentCaptureReceipt()});
    net.run();
    EXPECT_EQ(bounded.rebinds, (std::vector<CaptureGenerationReceipt>{*world.engine.currentCaptureReceipt()}));
    EXPECT_EQ(world.logged("有界录音已按 exact route receipt 续接物理 capture"),
              answer == BoundedSessionNeighbour::RecordingRebind::binding);
    EXPECT_EQ(world.logged("录音 checkpoint 续段已按 exact route receipt 重新绑定"),
              answer == BoundedSessionNeighbour::RecordingRebind::continuation);
    EXPECT_EQ(world.privacy.calls.size(), answer == BoundedSessionNeighbour::RecordingRebind::refused ? 1u : 0u);
  }
}


// The gateway falls behind in the middle of a dictation by more than the send window's 2 MiB of audio: it withholds
// its credit for a minute, or its connection drops and the same turn starts again on the next one with everything
// captured so far. The turn is not given up for it: what the window cannot hold waits in the capture buffer, and
// once the gateway takes audio again every byte reaches it on that turn, in order and once, and the release
// commits the turn on the stream.
TEST(DictationFinalWaitTest, AGatewayThatFallsMinutesBehindStillHearsTheWholeDictationOnItsTurn) {
  constexpr std::size_t kChunk = 24'000;  // half a second, within the ingress budget
  // The gateway's credit: one "audio.ack" for each frame it has not acknowledged yet, until no frame is left.
  const auto credit = [](FinalWaitRig& rig, std::size_t& acknowledged) {
    for (auto frames = rig.net.socket()->sentBinaries(); acknowledged < frames.size();
         frames = rig.net.socket()->sentBinaries()) {
      for (; acknowledged < frames.size(); ++acknowledged) {
        const auto& turn = rig.world.ledger.current()->turn;
        rig.net.receive(json::Value{
            {"type", "audio.ack"},        {"protocol", 2},
            {"turn_id", turn.idString()}, {"generation", turn.generation},
            {"credit_bytes", frames[acknowledged].size() - TurnAudioFrame::headerBytes}});
      }
    }
  };
  struct Row {
    const char* name;
    bool reconnects;  // else the gateway withholds its credit
  };
  for (const Row& row : {Row{"credit withheld for a minute", false}, Row{"connection dropped and reopened", true}}) {
    SCOPED_TRACE(row.name);
    FinalWaitRig rig;
    const TurnReference turn = rig.startStreaming(96'000);
    const Bytes audio = finalWaitAudio(90 * 48'000);
    std::size_t captured = 0;
    std::size_t acknowledged = 0;
    const auto speak = [&](std::size_t seconds, bool credited) {
      for (const std::size_t until = captured + seconds * 48'000; captured < until; captured += kChunk) {
        rig.world.capture(Bytes(audio.begin() + static_cast<std::ptrdiff_t>(captured),
                                audio.begin() + static_cast<std::ptrdiff_t>(captured + kChunk)));
        rig.net.run();
        if (credited) credit(rig, acknowledged);
      }
    };
    if (row.reconnects) {
      speak(30, true);
      rig.net.socket()->failReceive("connection reset");
      rig.net.run();
      speak(30, false);
      rig.reconnect();
      ASSERT_EQ(rig.net.connector.connections().size(), 2u);
      rig.ackTurn(96'000);
      acknowledged = 0;
    } else {
      speak(60, false);
    }
    speak(30, true);
    rig.advance(1s);  // a hold, not a tap that latches
    rig.release();

    // What the last connection heard: frames of the one turn, numbered in order, carrying the whole dictation.
    Bytes heard;
    std::optional<std::uint32_t> previousSequence;
    for (const Bytes& frame : rig.net.socket()->sentBinaries()) {
      ASSERT_GT(frame.size(), TurnAudioFrame::headerBytes);
      EXPECT_TRUE(std::equal(turn.id.bytes().begin(), turn.id.bytes().end(), frame.begin() + 8));
      const std::uint32_t sequence = std::uint32_t{frame[28]} << 24 | std::uint32_t{frame[29]} << 16 |
                                     std::uint32_t{frame[30]} << 8 | std::uint32_t{frame[31]};
      if (previousSequence) {
        EXPECT_EQ(sequence, *previousSequence + 1);
      }
      previousSequence = sequence;
      heard.insert(heard.end(), frame.begin() + TurnAudioFrame::headerBytes, frame.end());
    }
    EXPECT_EQ(heard.size(), audio.size());
    EXPECT_TRUE(heard == audio) << "every byte once, in order";
    const auto types = rig.net.sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn.cancel"), 0);
    ASSERT_EQ(types.back(), "turn.commit") << "the turn is committed on the stream, not uploaded";
    const json::Value commit = rig.net.sentJSON().back();
    EXPECT_EQ(commit["total_bytes"], audio.size()) << "what this connection carried";
    EXPECT_EQ(commit["total_frames"], rig.net.socket()->sentBinaries().size());
    EXPECT_EQ(previousSequence.value_or(0) + 1, rig.net.socket()->sentBinaries().size()) << "numbered from 0";
    EXPECT_FALSE(rig.fallbackStarted());
    for (const auto& line : rig.net.logs) EXPECT_EQ(line.find("已被取代的 turn"), std::string::npos) << line;
    EXPECT_EQ(rig.world.ledger.current()->turn, turn);
  }
}


// A long dictation's segment was committed and the recording goes on while its transcript is awaited, when the
// connection drops and comes back: the segment goes to the upload, and the new connection gets no "turn.start"
// for the committed turn, whose audio would be the next segment's; that segment starts once the transcript is in.
TEST(DictationFinalWaitTest, AReconnectionWhileACheckpointedSegmentAwaitsItsTranscriptDoesNotRestartIt) {
  FinalWaitRig rig;
  const TurnReference segment = rig.startStreaming();
  rig.world.capture(finalWaitAudio(24'000));
  rig.net.run();
  // The checkpoint's hand-over, as long-dictation durability makes it.
  PendingDictation committed;
  committed.audio = finalWaitAudio(24'000);
  committed.turn = segment;
  rig.controller().pendingDictation = std::move(committed);
  rig.controller().resetStreamFlags();

  rig.net.socket()->failReceive("connection reset");
  rig.net.run();
  EXPECT_TRUE(rig.fallbackStarted()) << "the segment goes to the upload";
  rig.reconnect();
  ASSERT_EQ(rig.net.connector.connections().size(), 2u);
  rig.world.capture(finalWaitAudio(24'000));
  rig.net.run();
  EXPECT_EQ(rig.net.sentTypes(), std::vector<std::string>{"protocol.hello"});
  EXPECT_TRUE(rig.net.socket()->sentBinaries().empty());
  EXPECT_FALSE(rig.controller().wsStartSent());
}

}  // namespace
}  // namespace roridud
