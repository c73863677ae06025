/*
 * Drives a GatewayStream through its life with a simulated socket and clock: opening, protocol
 * negotiation, the connected state and the ways a connection ends. openConnection() creates the
 * socket, the socket's open callback sends the hello, and a valid welcome locks the protocol and
 * reports Connected. Socket callbacks and timers take effect through the main queue, so a test
 * calls run() after triggering them and before checking. Failures are read back as the reason
 * strings in disconnects(), and calls to the agent transport as text in transportCalls.
 */
#include <gtest/gtest.h>

#include "support/StreamHarness.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using fixtures::StreamHarness;
using Result = GatewayStream::ConnectionAttemptResult;
using Kind = GatewayStream::NegotiationState::Kind;

TEST(GatewayStreamConnectionTest, OpensNegotiatesAndReportsConnectedOnce) {
  StreamHarness h;
  EXPECT_EQ(h.stream->openConnection(), Result::opened);
  const auto socket = h.socket();
  ASSERT_TRUE(socket && socket->started());
  EXPECT_EQ(socket->request().url, "ws://127.0.0.1:9000/v1/stream");
  EXPECT_TRUE(socket->request().headers.empty());
  ASSERT_TRUE(socket->request().authorization);
  EXPECT_EQ(*socket->request().authorization, std::string_view("Bearer secret-token"));
  EXPECT_EQ(socket->request().maximumMessageBytes, 2'097'152u);
  // A second call while the first is pending must not create another socket; the connection count
  // at the end of the test confirms it.
  EXPECT_EQ(h.stream->openConnection(), Result::alreadyConnecting);

  socket->open();
  h.run();
  EXPECT_EQ(h.stream->negotiationState().kind, Kind::awaitingWelcome);
  // Compared as exact text, so the order of the keys matters: "supported" comes before "type".
  EXPECT_EQ(socket->sentTexts(), (std::vector<std::string>{R"({"supported":[2],"type":"protocol.hello"})"}));
  EXPECT_FALSE(h.stream->isConnected());

  // The selected version may be written as 2.0, and the unknown "server" key is ignored.
  h.receive(R"({"type":"protocol.welcome","selected":2.0,"features":["agent_loop_v2"],"server":"x"})");
  EXPECT_TRUE(h.stream->isConnected());
  EXPECT_EQ(h.stream->negotiationState(), (GatewayStream::NegotiationState{Kind::locked, 2}));
  EXPECT_EQ(h.events, (std::vector<GatewayStreamEvent>{{GatewayStreamEvent::Connected{}}}));
  // Only agent_loop_v2 was offered, so the loop transport becomes available and the shadow one
  // doesn't.
  EXPECT_EQ(h.transportCalls, (std::vector<std::string>{"available 1", "shadowAvailable 0"}));
  EXPECT_EQ(h.stream->openConnection(), Result::alreadyConnected);

  h.clock.advance(25s);
  h.run();
  h.clock.advance(25s);
  h.run();
  // 50 s of connected time gives two pings, which fits one every 25 s.
  EXPECT_EQ(socket->pings(), 2);
  EXPECT_EQ(h.connector.connections().size(), 1u);
}

TEST(GatewayStreamConnectionTest, RefusedURLIsUnavailable) {
  StreamHarness h("http://10.0.0.1:9000");
  EXPECT_EQ(h.stream->openConnection(), Result::unavailable);
  EXPECT_TRUE(h.connector.connections().empty());
  EXPECT_FALSE(h.stream->hasTask());
}

TEST(GatewayStreamConnectionTest, ATokenWithALineBreakIsRefusedWhereLoadedAndWhereSent) {
  // The token goes into the Authorization header, where a line break would end that header and let
  // the rest be read as another one. Even a single trailing newline is refused.
  EXPECT_FALSE(GatewayStreamConfig::load("https://gw.example", SecretString("tok\r\nX-Injected: 1")));
  EXPECT_FALSE(GatewayStreamConfig::load("https://gw.example", SecretString("tok\n")));
  EXPECT_TRUE(GatewayStreamConfig::load("https://gw.example", SecretString("tok-123")));

  StreamHarness h;
  // Builds the config directly, without load(), so the token reaches the stream unchecked.
  // openConnection() must then refuse it by itself, before any socket exists.
  h.stream = GatewayStream::make(GatewayStreamConfig{"http://127.0.0.1:9000", SecretString("tok\r\nX-Injected: 1")},
                                 GatewayStream::Dependencies{h.main, h.clock, h.connector,
                                                             [&h](AgentLoopFrameSender) {
                                                               return std::make_unique<fixtures::RecordingAgentTransport>(
                                                                   h.transportCalls);
                                                             },
                                                             h.trace, h.log});
  EXPECT_EQ(h.stream->openConnection(), Result::unavailable);
  EXPECT_TRUE(h.connector.connections().empty());
}

TEST(GatewayStreamConnectionTest, LogLinesAreRedactedBeforeAnySinkSeesThem) {
  std::vector<std::string> lines;
  fixtures::RecordingGatewayLog log(lines);
  log.write("upgrade failed: Authorization: Bearer abc.def.ghi");
  ASSERT_EQ(lines.size(), 1u);
  // Only the absence of the token is checked, so the wording that replaces it may change.
  EXPECT_EQ(lines[0].find("abc.def.ghi"), std::string::npos) << lines[0];
}

TEST(GatewayStreamConnectionTest, WelcomeVariants) {
  struct Row {
    const char* welcome;
    bool accepted;
  };
  // The version has to be the number 2: the string "2" and true are refused, just like a missing
  // or different version.
  const Row rows[] = {
      {R"({"type":"protocol.welcome","selected":2})", true},
      {R"({"type":"protocol.welcome","selected":2.0})", true},
      {R"({"type":"protocol.welcome","selected":"2"})", false},
      {R"({"type":"protocol.welcome","selected":true})", false},
      {R"({"type":"protocol.welcome","selected":3})", false},
      {R"({"type":"protocol.welcome"})", false},
  };
  for (const auto& row : rows) {
    StreamHarness h;
    (void)h.stream->openConnection();
    h.socket()->open();
    h.run();
    h.receive(row.welcome);
    EXPECT_EQ(h.stream->isConnected(), row.accepted) << row.welcome;
    if (!row.accepted) {
      EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"网关不支持客户端必需的 Turn Protocol v2"})) << row.welcome;
      // A refused welcome also cancels the socket, so the connection isn't left open without an
      // agreed protocol.
      EXPECT_TRUE(h.socket()->cancelled());
    }
  }

  StreamHarness early;  // the welcome overtakes the opened callback
  (void)early.stream->openConnection();
  early.receive(R"({"type":"protocol.welcome","selected":2})");
  EXPECT_EQ(early.disconnects(), (std::vector<std::string>{"网关不支持客户端必需的 Turn Protocol v2"}));

  // connect() has already completed the negotiation, so even a valid welcome is a protocol failure
  // the second time and ends a working connection.
  StreamHarness twice;
  twice.connect();
  twice.receive(R"({"type":"protocol.welcome","selected":2})");
  EXPECT_EQ(twice.disconnects(), (std::vector<std::string>{"网关不支持客户端必需的 Turn Protocol v2"}));
  EXPECT_FALSE(twice.stream->isConnected());
}

TEST(GatewayStreamConnectionTest, WelcomeWithoutUsableFeaturesGrantsNone) {
  StreamHarness h;
  (void)h.stream->openConnection();
  h.socket()->open();
  h.run();
  // The empty name voids the whole feature list but not the welcome: the stream connects, and both
  // transports are told they are unavailable.
  h.receive(R"({"type":"protocol.welcome","selected":2,"features":["agent_loop_v2",""]})");
  EXPECT_TRUE(h.stream->isConnected());
  EXPECT_TRUE(h.stream->negotiatedAgentLoopFeatures().empty());
  EXPECT_EQ(h.transportCalls, (std::vector<std::string>{"available 0", "shadowAvailable 0"}));
}

TEST(GatewayStreamConnectionTest, OpenAndNegotiationTimeouts) {
  StreamHarness opening;
  (void)opening.stream->openConnection();
  // The opening limit is 8 s from openConnection(): nothing happens at 7,999 ms, and one more
  // millisecond fails the attempt.
  opening.clock.advance(7'999ms);
  opening.run();
  EXPECT_TRUE(opening.events.empty());
  opening.clock.advance(1ms);
  opening.run();
  EXPECT_EQ(opening.disconnects(), (std::vector<std::string>{"网关 WebSocket 建连超时"}));
  EXPECT_FALSE(opening.stream->hasTask());

  StreamHarness negotiating;
  (void)negotiating.stream->openConnection();
  negotiating.socket()->open();
  negotiating.run();
  // Once the socket is open a separate limit of 5 s applies to the wait for the welcome, with its
  // own reason text.
  negotiating.clock.advance(5s);
  negotiating.run();
  EXPECT_EQ(negotiating.disconnects(), (std::vector<std::string>{"网关 Turn Protocol v2 协商超时"}));
  negotiating.clock.advance(60s);
  negotiating.run();
  EXPECT_EQ(negotiating.disconnects().size(), 1u) << "a failure is reported once";

  StreamHarness connected;
  connected.connect();
  connected.clock.advance(60s);
  connected.run();
  EXPECT_TRUE(connected.stream->isConnected()) << "the welcome stops the negotiation timer";
}

TEST(GatewayStreamConnectionTest, OldTimerDoesNotFailTheNextConnection) {
  StreamHarness h;
  (void)h.stream->openConnection();
  h.clock.advance(4s);
  h.socket()->failReceive("Connection refused");
  h.run();
  EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"Connection refused"}));
  EXPECT_EQ(h.stream->openConnection(), Result::opened);
  h.clock.advance(5s);  // past the first attempt's 8 s, within the second's
  h.run();
  EXPECT_EQ(h.disconnects().size(), 1u);
  EXPECT_TRUE(h.stream->hasTask());
  // The second attempt is now 5 + 3 = 8 s old, so it fails on its own timer. Dropping the first
  // timer must not disable this one.
  h.clock.advance(3s);
  h.run();
  EXPECT_EQ(h.disconnects().back(), "网关 WebSocket 建连超时");
}

TEST(GatewayStreamConnectionTest, TransportEndsFailTheConnection) {
  struct Row {
    const char* name;
    std::function<void(SimWebSocketConnection&)> end;
    const char* reason;
  };
  // Each row ends a connected stream differently. A receive error is passed on word for word,
  // while a peer close puts its code into the text.
  const Row rows[] = {
      {"peer close", [](SimWebSocketConnection& s) { s.peerClose(1011); }, "连接关闭（1011）"},
      {"receive error", [](SimWebSocketConnection& s) { s.failReceive("Connection reset by peer"); },
       "Connection reset by peer"},
      {"redirect", [](SimWebSocketConnection& s) { s.redirect(); }, "网关 WebSocket 拒绝重定向"},
  };
  for (const auto& row : rows) {
    StreamHarness h;
    h.connect();
    row.end(*h.socket());
    h.run();
    EXPECT_EQ(h.disconnects(), (std::vector<std::string>{row.reason})) << row.name;
    EXPECT_FALSE(h.stream->isConnected());
    // Only the two withdrawal calls are expected, so connect() leaves none of its own in the
    // record.
    EXPECT_EQ(h.transportCalls, (std::vector<std::string>{"available 0", "shadowAvailable 0"})) << row.name;
  }
}

TEST(GatewayStreamConnectionTest, LateCallbacksOfAReplacedConnectionAreIgnored) {
  StreamHarness h;
  h.connect();
  const auto first = h.socket();
  first->peerClose(1006);
  h.run();
  ASSERT_EQ(h.stream->openConnection(), Result::opened);
  const auto second = h.socket();
  ASSERT_NE(first, second);
  // The replaced socket now fires a full sequence: open, a valid welcome and a close. None of it
  // may touch the second attempt, which has not opened yet.
  first->open();
  first->receiveText(R"({"type":"protocol.welcome","selected":2})");
  first->peerClose(1000);
  h.run();
  // Still idle: had the old open callback been accepted, the state would have moved to
  // awaitingWelcome. The one disconnect on record is the 1006 from before the replacement.
  EXPECT_EQ(h.stream->negotiationState().kind, Kind::idle);
  EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"连接关闭（1006）"}));
  second->open();
  h.run();
  h.receive(R"({"type":"protocol.welcome","selected":2})");
  EXPECT_TRUE(h.stream->isConnected());
}

TEST(GatewayStreamConnectionTest, EventsOfAnEarlierGenerationAreDropped) {
  StreamHarness h;
  h.connect();
  h.socket()->receiveText(R"({"type":"error","scope":"dictate","message":"late"})");
  h.main.runOne();  // the frame is read and its event posted, not yet delivered
  // Disconnecting moves the generation on while the event is still queued, so the event is dropped
  // when its turn comes. A deliberate disconnect doesn't report a disconnect event either.
  h.stream->disconnect();
  h.run();
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.socket()->closedWith(), 1001);
  EXPECT_FALSE(h.stream->hasTask());
  // The order differs from that of a failed connection: here the shadow transport is withdrawn
  // first, with a cancel.
  EXPECT_EQ(h.transportCalls, (std::vector<std::string>{"shadowAvailable 0 cancel", "available 0"}));

  StreamHarness failing;
  failing.connect();
  failing.socket()->receiveText(R"({"type":"error","scope":"s","message":"m"})");
  failing.main.runOne();
  // The close is queued behind the event that is already posted. The event is therefore delivered
  // while its generation is still current, and the failure follows as the second event.
  failing.socket()->peerClose(1001);
  failing.run();
  ASSERT_EQ(failing.events.size(), 2u) << "delivered before the failure moved the generation";
  EXPECT_EQ(failing.events[0], (GatewayStreamEvent{GatewayStreamEvent::ServerError{"s", "m"}}));
  EXPECT_EQ(failing.disconnects(), (std::vector<std::string>{"连接关闭（1001）"}));
}

TEST(GatewayStreamConnectionTest, SendFailureOfTheCurrentConnectionFailsIt) {
  StreamHarness h;
  h.connect();
  h.socket()->failNextSend("Broken pipe");
  // The send error doesn't come back from this call; it reaches the stream later, as a failure of
  // the connection, with a prefix before the socket's own message.
  h.stream->sendJSON(json::Value{{"type", "ping.app"}});
  h.run();
  EXPECT_EQ(h.disconnects(), (std::vector<std::string>{"发送失败：Broken pipe"}));
}

}  // namespace
}  // namespace roridud
