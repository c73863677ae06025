/*
 * Drives a gateway stream through a fake connection and checks how one turn moves from turn.start
 * through audio and commit to cancel or retry, then how agent frames leave by the same socket. The
 * tests feed client messages in with sendJSON and sendAudio, play the server with receive, and
 * read the result from sent texts, sent binaries, events and logs. Audio order matters: turn.start
 * binds the turn, turn.ack opens the window, and audio.ack adds credit. Tests call run before
 * checking results that arrive through the executor, such as events and disconnects.
 */
#include <gtest/gtest.h>

#include "gateway/TurnAudioFrame.hpp"
#include "support/GatewayFixtures.hpp"
#include "support/StreamHarness.hpp"

namespace roridud {
namespace {

using fixtures::StreamHarness;
using TurnEvent = GatewayStreamEvent;

// The two turns differ in both id and generation, so a message for one can't match the other.
const TurnReference turn{fixtures::fixtureTurnID, 3, TurnMode::dictate};
const TurnReference nextTurn{*Uuid::parse("9e8d7c6b-5a49-4837-a625-140312f1e0d9"), 1, TurnMode::dictate};

json::Value startOf(const TurnReference& t) {
  return json::Value{{"type", "turn.start"}, {"protocol", 2},      {"turn_id", t.idString()}, {"generation", t.generation},
                     {"mode", "dictate"},    {"language", "auto"}, {"dictionary", "Roridud"}, {"app_name", "Editor"},
                     {"context_tail", ""}};
}

// The three numbers are separate limits: tests vary the frame maximum alone to force a breach, and
// set credit below the window to hold audio back.
json::Value ackOf(const TurnReference& t, std::int64_t window, std::int64_t maximumFrame, std::int64_t credit) {
  return json::Value{{"type", "turn.ack"},           {"protocol", 2},
                     {"turn_id", t.idString()},      {"generation", t.generation},
                     {"audio_window_bytes", window}, {"max_audio_frame_bytes", maximumFrame},
                     {"credit_bytes", credit}};
}

// A null missing leaves the missing_ranges key out altogether, so a plain credit grant differs
// from one that carries an empty array.
json::Value creditOf(const TurnReference& t, std::int64_t credit, json::Value missing = nullptr) {
  json::Value message{{"type", "audio.ack"}, {"protocol", 2}, {"turn_id", t.idString()}, {"generation", t.generation},
                      {"credit_bytes", credit}};
  if (!missing.is_null()) message["missing_ranges"] = std::move(missing);
  return message;
}

// The totals are fixed and don't describe the audio a test sends: the credit test queues 14,400
// bytes, yet its commit still says 300 and goes out unchanged.
json::Value commitOf(const TurnReference& t) {
  return json::Value{{"type", "turn.commit"}, {"turn_id", t.idString()}, {"generation", t.generation},
                     {"total_frames", 3},     {"total_bytes", 300},      {"sha256", std::string(64, '0')}};
}

// Serves both as input and as the expected value for the cancel that the stream sends by itself
// when it gives a turn up.
json::Value cancelOf(const TurnReference& t) {
  return json::Value{{"type", "turn.cancel"}, {"turn_id", t.idString()}, {"generation", t.generation}};
}

Bytes pcm(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// Reads the sequence number back from bytes 28 to 31 of each sent frame, highest byte first, so 0,
// 0, 1, 2 gives 258. The offsets must follow the frame header layout.
std::vector<std::uint32_t> sentSequences(const StreamHarness& h) {
  std::vector<std::uint32_t> out;
  for (const auto& frame : h.socket()->sentBinaries()) {
    out.push_back((std::uint32_t{frame[28]} << 24) | (std::uint32_t{frame[29]} << 16) | (std::uint32_t{frame[30]} << 8) |
                  frame[31]);
  }
  return out;
}

TEST(GatewayStreamTurnTest, TurnStartCarriesTraceAndBindsTheWindow) {
  StreamHarness h;
  h.stream->sendJSON(startOf(turn));
  EXPECT_EQ(h.stream->audioFlowSnapshot().turn, std::nullopt) << "not connected: dropped, window untouched";

  h.connect();
  (void)h.trace.beginCapture();
  auto start = startOf(turn);
  // The caller's start time of "1" must be overwritten with the harness clock's uptime, while
  // app_note, a key the stream doesn't set, must survive the merge.
  start["trace"] = {{"client_turn_start_ns", "1"}, {"app_note", "x"}};
  h.stream->sendJSON(start);
  h.run();
  const auto sent = h.sentJSON().back();
  EXPECT_EQ(sent["trace"]["client_turn_start_ns"], std::to_string(h.clock.uptime().count()));
  EXPECT_EQ(sent["trace"]["app_note"], "x");
  EXPECT_TRUE(sent["trace"].contains("client_capture_id"));
  EXPECT_EQ(sent["dictionary"], "Roridud");
  EXPECT_EQ(h.stream->audioFlowSnapshot().turn, turn);

  // A refused mode surfaces as a local ServerError event, and the earlier turn stays bound as if
  // the second start had not been made.
  auto agent = startOf(nextTurn);
  agent["mode"] = "agent";
  h.stream->sendJSON(agent);
  h.run();
  EXPECT_EQ(h.events, (std::vector<TurnEvent>{{TurnEvent::ServerError{"stream", "unsupported_turn_mode"}}}));
  EXPECT_EQ(h.stream->audioFlowSnapshot().turn, turn);

  json::Value unreadable{{"type", "turn.start"}, {"turn_id", "nope"}};
  h.stream->sendJSON(unreadable);
  EXPECT_EQ(h.sentJSON().back(), unreadable) << "sent as given, without trace";
  EXPECT_EQ(h.stream->audioFlowSnapshot().turn, turn);
}

TEST(GatewayStreamTurnTest, AudioFlowsUnderCreditAndTheCommitWaitsForIt) {
  StreamHarness h;
  h.connect();
  EXPECT_FALSE(h.stream->sendAudio(pcm(10, 1), turn, 0)) << "no turn started: stale";
  h.stream->sendJSON(startOf(turn));
  EXPECT_FALSE(h.stream->sendAudio({}, turn, 0)) << "empty chunk";
  EXPECT_FALSE(h.stream->sendAudio(pcm(10, 1), std::nullopt, 0)) << "no turn";

  // Each chunk is filled with its own sequence number, so the comparison with the encoded first
  // frame also proves which payload went out.
  for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
    EXPECT_TRUE(h.stream->sendAudio(pcm(4'800, static_cast<std::uint8_t>(sequence)), turn, sequence));
  }
  EXPECT_TRUE(h.socket()->sentBinaries().empty()) << "queued until turn.ack";

  // Credit of 10,000 covers two chunks of 4,800 and leaves 400, too little for the third, which
  // stays queued. Chunks aren't split to use up the remainder.
  h.receive(ackOf(turn, 10'000, 4'800, 10'000));
  EXPECT_EQ(sentSequences(h), (std::vector<std::uint32_t>{0, 1}));
  const Bytes first = h.socket()->sentBinaries().front();
  EXPECT_EQ(first, TurnAudioFrame::encode(pcm(4'800, 0), turn, 0, 1, 0));

  h.stream->sendJSON(commitOf(turn));
  // Just one commit is held at a time: this second one, told apart by its total_frames of 4, takes
  // the place of the first.
  auto replaced = commitOf(turn);
  replaced["total_frames"] = 4;
  h.stream->sendJSON(replaced);
  EXPECT_EQ(h.sentTypes().back(), "turn.start") << "commit held while audio is pending";

  // The grant adds to what was left: 400 + 4,800 = 5,200 covers the last chunk. Draining the queue
  // is also what releases the commit.
  h.receive(creditOf(turn, 4'800));
  EXPECT_EQ(sentSequences(h), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(h.sentJSON().back(), replaced) << "the later commit, sent unchanged once drained";
  EXPECT_TRUE(h.events.empty());

  const auto marks = h.trace.marks();
  EXPECT_EQ(std::count_if(marks.begin(), marks.end(),
                          [](const auto& m) { return m.stage == RuntimeTraceStage::clientAudioFirstSend; }),
            1);
}

TEST(GatewayStreamTurnTest, CommitWithNothingPendingGoesOutAtOnce) {
  StreamHarness h;
  h.connect();
  h.stream->sendJSON(startOf(turn));
  // No turn.ack has arrived here, so a commit waits for queued audio and not for the server's
  // acknowledgement.
  h.stream->sendJSON(commitOf(turn));
  EXPECT_EQ(h.sentJSON().back(), commitOf(turn));
}

TEST(GatewayStreamTurnTest, CancelResetsOnlyTheTurnItNames) {
  StreamHarness h;
  h.connect();
  h.stream->sendJSON(startOf(nextTurn));
  ASSERT_TRUE(h.stream->sendAudio(pcm(100, 7), nextTurn, 0));
  h.stream->sendJSON(commitOf(nextTurn));

  h.stream->sendJSON(cancelOf(turn));  // an older turn's cancel
  // The cancel is still forwarded to the server although it names a turn that isn't bound; it just
  // leaves local state alone.
  EXPECT_EQ(h.sentTypes().back(), "turn.cancel");
  EXPECT_EQ(h.stream->audioFlowSnapshot().pendingBytes, 100) << "the live turn keeps its queued audio";
  h.receive(ackOf(nextTurn, 1'000, 1'000, 1'000));
  EXPECT_EQ(sentSequences(h), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(h.sentJSON().back(), commitOf(nextTurn)) << "and its held commit";

  // Naming the bound turn clears the flow at once, so the next chunk is refused even though credit
  // of 900 was left.
  h.stream->sendJSON(cancelOf(nextTurn));
  EXPECT_EQ(h.stream->audioFlowSnapshot().turn, std::nullopt);
  EXPECT_FALSE(h.stream->sendAudio(pcm(10, 1), nextTurn, 1));
}

TEST(GatewayStreamTurnTest, UndeliverableAudioGivesTheTurnUp) {
  struct Row {
    const char* name;
    // Returns void because gtest's ASSERT macros use a plain return. A failed ASSERT therefore
    // ends just this lambda, and the checks in the loop below still run.
    std::function<void(StreamHarness&)> breach;
  };
  const Row rows[] = {
      {"missing ranges",
       [](StreamHarness& h) {
         h.receive(ackOf(turn, 10'000, 4'800, 10'000));
         ASSERT_TRUE(h.stream->sendAudio(pcm(100, 1), turn, 0));
         // Audio already sent can't be supplied again, so a non-empty missing range ends the turn
         // even though the same message grants credit.
         h.receive(creditOf(turn, 100, json::Value::array({json::Value::array({0, 100})})));
       }},
      {"buffer full",
       [](StreamHarness& h) {
         // No ack arrives, so everything stays queued: 64 chunks of 32,768 bytes make 2,097,152
         // bytes, which is accepted, and a single byte more is refused.
         for (std::uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(h.stream->sendAudio(pcm(32'768, 1), turn, i));
         EXPECT_FALSE(h.stream->sendAudio(pcm(1, 1), turn, 64));
       }},
      {"frame too large at ack",
       [](StreamHarness& h) {
         // Accepted because the frame maximum isn't known until turn.ack; the breach shows up when
         // the ack sets it to 4,000 with 4,800 already queued.
         ASSERT_TRUE(h.stream->sendAudio(pcm(4'800, 1), turn, 0));
         h.receive(ackOf(turn, 10'000, 4'000, 10'000));
       }},
      {"frame too large after ack",
       [](StreamHarness& h) {
         // With the maximum known, the check happens in sendAudio itself: 4,001 is one byte over,
         // and the caller sees false.
         h.receive(ackOf(turn, 10'000, 4'000, 10'000));
         EXPECT_FALSE(h.stream->sendAudio(pcm(4'001, 1), turn, 0));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamHarness h;
    h.connect();
    h.stream->sendJSON(startOf(turn));
    // Nothing is pending yet, so this commit leaves immediately. The cancel expected below must
    // therefore be sent even after the turn was committed.
    h.stream->sendJSON(commitOf(turn));
    row.breach(h);
    h.run();
    EXPECT_EQ(h.sentJSON().back(), cancelOf(turn));
    // Giving up costs the turn but not the connection: the caller gets one retry event naming the
    // turn, and later audio for it is refused.
    EXPECT_EQ(h.events, (std::vector<TurnEvent>{{TurnEvent::TurnRetry{turn, "client_audio_backpressure"}}}));
    EXPECT_TRUE(h.stream->isConnected());
    EXPECT_EQ(h.stream->audioFlowSnapshot().turn, std::nullopt);
    EXPECT_FALSE(h.stream->sendAudio(pcm(10, 1), turn, 99));
    EXPECT_EQ(h.logs.back(), "音频帧属于已被取代的 turn，已丢弃（seq 3）");
  }
}

TEST(GatewayStreamTurnTest, EmptyOrNonArrayMissingRangesGrantNormally) {
  // A missing_ranges value that is an empty array, a string or an object must not count as a loss
  // report; the credit beside it still applies.
  for (const json::Value& missing : {json::Value::array(), json::Value("0-100"), json::Value::object()}) {
    StreamHarness h;
    h.connect();
    h.stream->sendJSON(startOf(turn));
    // Credit of 100 lets out the first chunk alone, so seeing sequence 1 proves that the later
    // grant was honoured. Payload bytes alone are counted, since a 100-byte chunk fits exactly.
    h.receive(ackOf(turn, 200, 100, 100));
    ASSERT_TRUE(h.stream->sendAudio(pcm(100, 1), turn, 0));
    ASSERT_TRUE(h.stream->sendAudio(pcm(100, 2), turn, 1));
    h.receive(creditOf(turn, 100, missing));
    EXPECT_EQ(sentSequences(h), (std::vector<std::uint32_t>{0, 1})) << missing.dump();
    EXPECT_TRUE(h.events.empty());
  }
}

TEST(GatewayStreamTurnTest, FirstAudioIsTracedOncePerTurnStart) {
  StreamHarness h;
  h.connect();
  // The second round repeats the same turn and sequence numbers. A new turn.start must reset the
  // flow and the first-send marker, or the second pair of marks would be absent.
  for (int round = 0; round < 2; ++round) {
    h.stream->sendJSON(startOf(turn));
    h.receive(ackOf(turn, 10'000, 1'000, 10'000));
    ASSERT_TRUE(h.stream->sendAudio(pcm(10, 1), turn, 0));
    ASSERT_TRUE(h.stream->sendAudio(pcm(10, 1), turn, 1));
  }
  const auto marks = h.trace.marks();
  std::vector<RuntimeTraceStage> stages;
  for (const auto& mark : marks) stages.push_back(mark.stage);
  EXPECT_EQ(stages, (std::vector<RuntimeTraceStage>{RuntimeTraceStage::turnStart,
                                                    RuntimeTraceStage::clientAudioFirstSend,
                                                    RuntimeTraceStage::turnStart,
                                                    RuntimeTraceStage::clientAudioFirstSend}));
  EXPECT_EQ(marks[1].correlationID, turn.idString());
}

TEST(GatewayStreamTurnTest, AudioSendFailureFailsTheConnection) {
  StreamHarness h;
  h.connect();
  h.stream->sendJSON(startOf(turn));
  h.receive(ackOf(turn, 10'000, 1'000, 10'000));
  // Armed after turn.start has gone out, so that the audio frame is the send that fails.
  h.socket()->failNextSend("Broken pipe");
  // True means the chunk was accepted, not delivered; the socket error comes back later as a
  // disconnect.
  ASSERT_TRUE(h.stream->sendAudio(pcm(10, 1), turn, 0));
  h.run();
  EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"音频发送失败：Broken pipe"}));
}

TEST(GatewayStreamTurnTest, OutboundAgentFrames) {
  // Builds a JSON frame of exactly size bytes by padding. For agent.request the opening text is 31
  // bytes and the closing quote and brace 2, so 524,288 needs 524,255 pad characters. The guard
  // keeps the unsigned subtraction from wrapping when size is 0 or too small, and the frame is
  // then left unpadded.
  const auto frame = [](const std::string& type, std::size_t size = 0) {
    std::string text = R"({"type":")" + type + R"(","pad":")";
    if (size > text.size() + 2) text += std::string(size - text.size() - 2, 'p');
    return toBytes(text + "\"}");
  };
  struct Row {
    const char* name;
    json::Value features;
    Bytes frame;
    // Expected transport calls in order. A frame that is oversized, not UTF-8 or of a foreign type
    // fails both the primary and the shadow path, while a feature that wasn't negotiated fails
    // just the path that needs it.
    std::vector<std::string> calls;
    bool sent;
  };
  const auto both = json::Value::array({"agent_loop_v2", "agent_shadow_v2"});
  const Row rows[] = {
      {"primary", both, frame("agent.request"), {}, true},
      {"primary at 512 KiB", both, frame("agent.request", 524'288), {}, true},
      {"primary over 512 KiB",
       both,
       frame("agent.request", 524'289),
       {"failAll agent_transport_ws_unavailable", "failAllShadow agent_shadow_transport_ws_unavailable"},
       false},
      {"not an agent type",
       both,
       frame("turn.start"),
       {"failAll agent_transport_ws_unavailable", "failAllShadow agent_shadow_transport_ws_unavailable"},
       false},
      {"invalid UTF-8",
       both,
       Bytes{'{', 0xff, '}'},
       {"failAll agent_transport_ws_unavailable", "failAllShadow agent_shadow_transport_ws_unavailable"},
       false},
      {"shadow without its feature",
       json::Value::array({"agent_loop_v2"}),
       frame("agent.shadow.request"),
       {"failAllShadow agent_shadow_transport_feature_not_negotiated"},
       false},
      {"primary without its feature",
       json::Value::array({"agent_shadow_v2"}),
       frame("agent.cancel"),
       {"failAll agent_transport_feature_not_negotiated"},
       false},
  };
  for (const auto& row : rows) {
    StreamHarness h;
    h.connect(row.features);
    // Connecting may already have sent texts, so the check compares against this count instead of
    // an absolute number.
    const auto before = h.socket()->sentTexts().size();
    ASSERT_TRUE(h.sender(row.frame)) << row.name;  // called on the test thread: posted to the main executor
    h.run();
    EXPECT_EQ(h.transportCalls, row.calls) << row.name;
    EXPECT_EQ(h.socket()->sentTexts().size(), before + (row.sent ? 1 : 0)) << row.name;
    EXPECT_TRUE(h.stream->isConnected()) << row.name;
  }

  // Unlike the refusals above, a socket error fails both paths, marks both unavailable and then
  // drops the connection.
  StreamHarness failing;
  failing.connect();
  failing.socket()->failNextSend("Broken pipe");
  ASSERT_TRUE(failing.sender(frame("agent.request")));
  failing.run();
  EXPECT_EQ(failing.transportCalls,
            (std::vector<std::string>{"failAll agent_transport_ws_send_failed",
                                      "failAllShadow agent_shadow_transport_ws_send_failed", "available 0",
                                      "shadowAvailable 0"}));
  EXPECT_EQ(failing.disconnects(), (std::vector<std::string>{"agent.loop WebSocket 发送失败：Broken pipe"}));

  Bytes late = frame("agent.request");
  // Copied out of the harness so that it outlives the stream. Calling it afterwards must report
  // false instead of reaching into the destroyed object.
  AgentLoopFrameSender orphan;
  {
    StreamHarness gone;
    gone.connect();
    orphan = gone.sender;
    gone.stream.reset();
  }
  EXPECT_FALSE(orphan(late)) << "the stream no longer exists";
}

}  // namespace
}  // namespace roridud
