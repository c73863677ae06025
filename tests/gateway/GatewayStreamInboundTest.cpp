#include <gtest/gtest.h>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "support/GatewayFixtures.hpp"
#include "support/StreamHarness.hpp"

namespace roridud {
namespace {

using fixtures::StreamHarness;
using Event = GatewayStreamEvent;

const std::string kInboundTurnID = fixtures::fixtureTurnID.lowercaseString();

json::Value turnStart() {
  return json::Value{{"type", "turn.start"}, {"protocol", 2},  {"turn_id", kInboundTurnID}, {"generation", 3},
                     {"mode", "dictate"},    {"language", "auto"}, {"dictionary", ""}, {"app_name", "Editor"},
                     {"context_tail", ""}};
}

std::string frameWithPadding(std::size_t totalBytes) {
  const std::string head = R"({"type":"padding","pad":")";
  return head + std::string(totalBytes - head.size() - 2, 'a') + "\"}";
}

// Frames read after negotiation, each on a fresh connected stream whose window holds turn 3 unconfigured:
// what the connection does with it.
TEST(GatewayStreamInboundTest, FramesAndOutcomes) {
  const std::string ack = R"("protocol":2,"turn_id":")" + kInboundTurnID + R"(","generation":3)";
  struct Row {
    std::string frame;
    std::optional<std::string> failure;  // the disconnect reason, none when the connection stays
  };
  const std::vector<Row> rows = {
      {frameWithPadding(1'048'576), std::nullopt},
      {frameWithPadding(1'048'577), "网关发送了无效或过大的 JSON 帧"},
      {"not json", "网关发送了无效或过大的 JSON 帧"},
      {R"([{"type":"turn.ack"}])", "网关发送了无效或过大的 JSON 帧"},
      {R"({"kind":"turn.ack"})", "网关发送了无效或过大的 JSON 帧"},
      {R"({"type":""})", "网关发送了无效或过大的 JSON 帧"},
      {R"({"type":7})", "网关发送了无效或过大的 JSON 帧"},
      {R"({"type":")" + std::string(96, 't') + R"("})", std::nullopt},
      {R"({"type":")" + std::string(97, 't') + R"("})", "网关发送了无效或过大的 JSON 帧"},
      // A repeated key keeps its last value; the frame's own reader judges it (here: a type nobody knows).
      {R"({"type":"dictate.result","type":"y"})", std::nullopt},
      {"{\"type\":\"x\",\"s\":\"\xff\"}", "网关发送了无效或过大的 JSON 帧"},
      {R"({"type":"x"} trailing)", "网关发送了无效或过大的 JSON 帧"},
      {R"({"type":"future.thing","payload":1})", std::nullopt},
      {R"({"type":"dictate.result","text":"hi"})", "Turn Protocol v2 连接收到旧版听写结果"},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"audio_window_bytes":65536,"max_audio_frame_bytes":32768,"credit_bytes":65536})",
       std::nullopt},
      // The repeated "protocol" keeps its last value, 2.0, which reads as the integer 2.
      {"{\"type\":\"turn.ack\"," + ack + R"(,"protocol":2.0,"audio_window_bytes":65536,"max_audio_frame_bytes":32768,"credit_bytes":0})",
       std::nullopt},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"protocol":3,"audio_window_bytes":65536,"max_audio_frame_bytes":32768,"credit_bytes":0})",
       "Turn v2 ack 缺少协议标记"},
      {R"({"type":"turn.ack","protocol":2.0,"turn_id":")" + kInboundTurnID +
           R"(","generation":3,"audio_window_bytes":100,"max_audio_frame_bytes":100,"credit_bytes":100})",
       std::nullopt},
      {R"({"type":"turn.ack","protocol":"2","turn_id":")" + kInboundTurnID +
           R"(","generation":3,"audio_window_bytes":1,"max_audio_frame_bytes":1,"credit_bytes":1})",
       "Turn v2 ack 缺少协议标记"},
      {R"({"type":"turn.ack","protocol":true,"turn_id":")" + kInboundTurnID +
           R"(","generation":3,"audio_window_bytes":1,"max_audio_frame_bytes":1,"credit_bytes":1})",
       "Turn v2 ack 缺少协议标记"},
      {R"({"type":"turn.ack","protocol":2,"turn_id":")" + kInboundTurnID +
           R"(","generation":0,"audio_window_bytes":1,"max_audio_frame_bytes":1,"credit_bytes":1})",
       "Turn v2 ack 缺少有效 turn 引用"},
      {R"({"type":"turn.ack","protocol":2,"turn_id":")" + kInboundTurnID +
           R"(","generation":4294967296,"audio_window_bytes":1,"max_audio_frame_bytes":1,"credit_bytes":1})",
       "Turn v2 ack 缺少有效 turn 引用"},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"audio_window_bytes":"1","max_audio_frame_bytes":1,"credit_bytes":1})",
       "Turn v2 ack 缺少有效音频窗口"},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"audio_window_bytes":0,"max_audio_frame_bytes":0,"credit_bytes":0})",
       "音频流控协议无效"},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"audio_window_bytes":100,"max_audio_frame_bytes":101,"credit_bytes":0})",
       "音频流控协议无效"},
      {"{\"type\":\"turn.ack\"," + ack + R"(,"audio_window_bytes":100,"max_audio_frame_bytes":100,"credit_bytes":101})",
       "音频流控协议无效"},
      // An acknowledgement of an agent turn names a turn the window does not hold: logged and ignored.
      {"{\"type\":\"turn.ack\"," + ack + R"(,"mode":"agent","audio_window_bytes":100,"max_audio_frame_bytes":100,"credit_bytes":100})",
       std::nullopt},
      {"{\"type\":\"audio.ack\"," + ack + R"(,"credit_bytes":0})", "音频流控协议无效"},
      {"{\"type\":\"audio.ack\",\"turn_id\":\"" + kInboundTurnID + R"(","generation":3,"credit_bytes":0})", "无效 audio.ack"},
      {"{\"type\":\"audio.ack\"," + ack + R"(,"credit_bytes":1.5})", "无效 audio.ack"},
      {R"({"type":"audio.ack","protocol":2,"generation":3,"credit_bytes":0})", "无效 audio.ack"},
      {R"({"type":"turn.retry","turn_id":"nope","generation":3})", "Turn Protocol v2 retry 缺少身份"},
      {R"({"type":"turn.retry","turn_id":")" + kInboundTurnID + R"(","generation":3})", std::nullopt},
      {R"({"type":"error"})", std::nullopt},
      {R"({"type":"transcript.speculative","protocol":2})", "Turn Protocol v2 speculative transcript 无效"},
      {R"({"type":"transcript.final","turn_id":")" + kInboundTurnID + R"(","generation":3})", "Turn Protocol v2 final 无效"},
  };
  for (const auto& row : rows) {
    StreamHarness h;
    h.connect();
    h.stream->sendJSON(turnStart());
    h.run();
    h.receive(row.frame);
    const auto disconnects = h.disconnects();
    if (row.failure) {
      EXPECT_EQ(disconnects, (std::vector<std::string>{*row.failure})) << row.frame.substr(0, 200);
      EXPECT_FALSE(h.stream->isConnected());
      EXPECT_EQ(h.stream->audioFlowSnapshot().turn, std::nullopt) << "the window is discarded";
    } else {
      EXPECT_TRUE(disconnects.empty()) << row.frame.substr(0, 200) << " -> " << disconnects.front();
      EXPECT_TRUE(h.stream->isConnected());
    }
  }
}

// A gateway may answer and close at once: the frames read before the close reach the owner, then the close.
TEST(GatewayStreamInboundTest, FramesReadBeforeTheCloseAreRaisedBeforeTheDisconnect) {
  for (const bool failed : {false, true}) {
    StreamHarness h;
    h.connect();
    h.socket()->receiveText(R"({"type":"error","scope":"dictate","message":"asr down"})");
    if (failed) {
      h.socket()->failReceive("connection reset");
    } else {
      h.socket()->peerClose(1000);
    }
    h.run();
    ASSERT_EQ(h.events.size(), 2u) << failed;
    EXPECT_EQ(h.events[0], (Event{Event::ServerError{"dictate", "asr down"}}));
    EXPECT_EQ(h.disconnects().size(), 1u);
    EXPECT_FALSE(h.stream->isConnected());
  }
}

TEST(GatewayStreamInboundTest, BusinessFramesBeforeTheWelcomeFailTheConnection) {
  for (const char* frame : {R"({"type":"turn.ack","protocol":2})", R"({"type":"audio.ack"})",
                            R"({"type":"response.delta","round":"r"})", R"({"type":"future.thing"})"}) {
    StreamHarness h;
    (void)h.stream->openConnection();
    h.socket()->open();
    h.run();
    h.receive(frame);
    EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"网关在 Turn Protocol v2 协商完成前发送了业务帧"})) << frame;
    EXPECT_TRUE(std::find(h.transportCalls.begin(), h.transportCalls.end(), std::string("accept ") + frame) ==
                h.transportCalls.end());
  }
}

TEST(GatewayStreamInboundTest, RetryErrorAndTranscriptEvents) {
  StreamHarness h;
  h.connect();
  const TurnReference turn{fixtures::fixtureTurnID, 3, TurnMode::dictate};
  h.receive(R"({"type":"turn.retry","turn_id":")" + kInboundTurnID + R"(","generation":3})");
  h.receive(json::Value{{"type", "turn.retry"}, {"turn_id", kInboundTurnID}, {"generation", 3}, {"mode", "agent"},
                        {"reason", std::string(300, 'x')}});
  h.receive(json::Value{{"type", "turn.retry"}, {"turn_id", kInboundTurnID}, {"generation", 3},
                        {"reason", "重试" + std::string(255, 'y')}});
  h.receive(R"({"type":"error","scope":5,"message":"boom"})");
  const std::string digest = hex::encode(crypto::sha256(asBytes("hi")));
  h.receive(json::Value{{"type", "transcript.speculative"}, {"protocol", 2}, {"turn_id", kInboundTurnID}, {"generation", 3},
                        {"mode", "dictate"}, {"attempt", 2}, {"raw_text", "hi"}, {"digest", digest},
                        {"authoritative", false}, {"complete", false}});
  h.receive(json::Value{{"type", "transcript.final"}, {"turn_id", kInboundTurnID}, {"generation", 3}, {"result_id", "r1"},
                        {"raw_text", "hi"}, {"final_text", "Hi."}, {"authoritative", true}, {"complete", true},
                        {"degraded", false}, {"requires_confirmation", false}, {"retryable", false},
                        {"risk_flags", json::Value::array()}, {"transcript_source", "streaming"}});

  auto agentTurn = turn;
  agentTurn.mode = TurnMode::agent;
  ASSERT_EQ(h.events.size(), 6u);
  EXPECT_EQ(h.events[0], (Event{Event::TurnRetry{turn, "retryable"}}));
  EXPECT_EQ(h.events[1], (Event{Event::TurnRetry{agentTurn, std::string(256, 'x')}}));
  EXPECT_EQ(h.events[2], (Event{Event::TurnRetry{turn, "重试" + std::string(254, 'y')}})) << "cut by characters";
  EXPECT_EQ(h.events[3], (Event{Event::ServerError{"", "boom"}}));
  EXPECT_EQ(h.events[4], (Event{Event::TranscriptSpeculative{{turn, 2, "hi", digest}}}));
  const auto* final = h.events[5].as<Event::DictateFinal>();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->result.finalText, "Hi.");
  const auto marks = h.trace.marks();
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.back().stage, RuntimeTraceStage::asrFinal);
  EXPECT_EQ(marks.back().correlationID, kInboundTurnID);
}

TEST(GatewayStreamInboundTest, AgentFramesFollowTheNegotiatedFeatures) {
  const std::string primary = R"({"type":"response.delta","round":"r1"})";
  const std::string shadow = R"({"type":"shadow.plan","round":"s1"})";

  StreamHarness both;
  both.connect();
  both.receive(primary);
  both.receive(shadow);
  // A repeated key is the wire decoder's to refuse: the frame is handed on as it came.
  const std::string repeated = R"({"type":"response.delta","type":"response.delta"})";
  both.receive(repeated);
  EXPECT_EQ(both.transportCalls,
            (std::vector<std::string>{"accept " + primary, "acceptShadow " + shadow, "accept " + repeated}));
  EXPECT_TRUE(both.stream->isConnected());

  StreamHarness none;
  none.connect(json::Value::array());
  none.receive(primary);
  none.receive(shadow);
  EXPECT_EQ(none.transportCalls, (std::vector<std::string>{"failAll agent_transport_feature_not_negotiated",
                                                           "failAllShadow agent_shadow_transport_feature_not_negotiated"}));
  EXPECT_TRUE(none.stream->isConnected());
  EXPECT_TRUE(none.events.empty());
}

}  // namespace
}  // namespace roridud
