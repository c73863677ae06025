/*
 * Runs the agent-loop transports end to end against a scripted gateway process over TLS on
 * loopback. A test hands start() a table of scripts keyed by transcript, with "*" for whatever
 * transcript comes; start() launches the gateway, builds the WebSocket, HTTP and primary
 * transports and opens the stream. round() then sends one request and waits for its end. The
 * checks compare two sides: what the consumer collected (events, a source letter for each, an end
 * code) and what the gateway recorded. start() has to run before any round, since the pointers it
 * fills are empty until then.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportTestSupport.hpp"
#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopShadowEventAccumulator.hpp"
#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "gateway/support/LiveStream.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using fixtures::FakeGatewayProcess;
using transport_test::attemptNumber;
using transport_test::collect;
using transport_test::Collected;
using transport_test::eventType;
using transport_test::requestFor;
using transport_test::shadowRequestFor;
using transport_test::sourcesOf;

// The gateway's reply to protocol.hello. Its feature list decides the route of later rounds:
// without agent_loop_v2 the primary transport goes straight to HTTP.
json::Value welcomeWith(std::vector<std::string> features) {
  return json::Value{{"type", "protocol.welcome"}, {"selected", 2}, {"features", features}};
}

// Records of one kind.
std::vector<json::Value> recordsOf(const std::vector<json::Value>& records, std::string_view kind) {
  // Keeps the order of the records, which the tests rely on when they read rounds[0] as the first
  // attempt and rounds[1] as its rerun. A record without a kind counts as "".
  std::vector<json::Value> out;
  for (const auto& record : records) {
    if (record.value("kind", "") == kind) out.push_back(record);
  }
  return out;
}

// Counts the gateway's text records whose payload parses to the given type. The type is read from
// the parsed frame and not searched for in the text, so a name quoted inside another frame does
// not count.
std::size_t textFramesOf(const std::vector<json::Value>& records, std::string_view type) {
  std::size_t count = 0;
  for (const auto& record : recordsOf(records, "text")) {
    // The comparison adds 1 on a match and 0 otherwise.
    count += json::parse(record.at("text").get<std::string>()).value("type", "") == type;
  }
  return count;
}


// The fake gateway over TLS with a CA made for the test, its answers computed by the python3 oracle; the
// application's transports over the real gateway stream and HTTP client.
class AgentLoopFakeGatewayTest : public ::testing::Test {
 protected:
  void start(json::Value scripts, std::vector<std::string> features = {"agent_loop_v2"}) {
    const auto dir = directory_.path().string();
    // Each ofstream is a temporary that closes at the end of its statement, so the three files are
    // complete before the gateway process and the trust anchors get their paths.
    std::ofstream(dir + "/chain.pem") << certificates_.serverChainPem;
    std::ofstream(dir + "/key.pem") << certificates_.serverKeyPem;
    std::ofstream(dir + "/ca.pem") << certificates_.authorityPem;
    // The connection's single rule: protocol.hello is answered with the welcome. Agent frames are
    // left to the scripts below.
    const json::Value hello{{"on", "protocol.hello"}, {"do", json::Value::array({json::Value{{"send", welcomeWith(features)}}})}};
    const json::Value scenario{{"concurrent", true},
                               {"agent", {{"scripts", std::move(scripts)}}},
                               {"connections", json::Value::array({json::Value{{"rules", json::Value::array({hello})}}})},
                               {"http_routes", {{"/v1/warmup", {{"status", 200}, {"body", "ok"}}}}}};
    // The process comes before everything that needs an address: its port is known only once it
    // exists, and base_ is built from that port.
    gateway_ = std::make_unique<FakeGatewayProcess>(RORIDUD_FAKE_GATEWAY, directory_.path(), scenario,
                                                    FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
                                                    std::vector<std::string>{"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
    base_ = "https://127.0.0.1:" + std::to_string(gateway_->port());
    const std::string& base = base_;
    live_ = std::make_unique<fixtures::LiveStream>(
        base, SystemClock::shared(),
        BeastWebSocketConnector::Options{testing::TlsTrustForTests::anchors(dir + "/ca.pem")},
        [this](AgentLoopFrameSender sender) {
          // The stream makes its WebSocket transport through this factory. Keeping the same
          // pointer lets primary_ send over the live connection rather than over a transport of
          // its own.
          webSocket_ = AgentLoopWebSocketTransport::make(std::move(sender));
          return webSocket_;
        });
    // Called for its effect, the result is dropped: the factory above must have run, and
    // webSocket_ be set, before primary_ copies the pointer below.
    live_->onMain([](GatewayStream& stream) { return &stream.agentLoopWebSocketTransport(); });
    client_ = std::make_shared<BeastHttpClient>(
        BeastHttpClient::Options{testing::TlsTrustForTests::anchors(dir + "/ca.pem")});
    AppConfig config;
    config.gatewayURL = base;
    config.token = SecretString("rT0hVq2SsC0pZe1EnS5pSq");
    // The HTTP transport gets agentLoopV2 whatever the welcome lists, so it can still be built and
    // used by the test whose gateway offers only agent_shadow_v2.
    http_ = std::make_shared<AgentLoopHTTPTransport>(
        config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, client_);
    primary_ = std::make_unique<AgentLoopPrimaryTransport>(webSocket_, http_);
    // Opened only after the transports exist. Waiting for Connected keeps the first round from
    // racing the handshake; ASSERT_TRUE needs a void function, which is why start() returns
    // nothing.
    live_->onMain([](GatewayStream& stream) { return stream.openConnection(); });
    ASSERT_TRUE(live_->waitFor<GatewayStreamEvent::Connected>());
  }

  // One round through the primary transport, to its end.
  std::shared_ptr<Collected<SourcedAgentLoopEvent>> round(const AgentLoopRequest& request) {
    // The stream stays in scope until the round has ended, because dropping it earlier would
    // cancel the round. The wait is an EXPECT since this function returns a value, so callers
    // still get what was collected.
    auto stream = primary_->sourcedEvents(request);
    auto seen = collect(stream);
    EXPECT_TRUE(seen->waitEnded());
    return seen;
  }

  // Members are destroyed from the last one up: the live stream goes first, while the gateway
  // process still runs, and the directory with the PEM files goes after both.
  std::string base_;
  testing::TemporaryDirectory directory_;
  // The name in the certificate has to match the host in base_, which is the bare address and not
  // "localhost".
  testing::TestCertificates certificates_ = testing::TestCertificates::make("IP:127.0.0.1");
  std::unique_ptr<FakeGatewayProcess> gateway_;
  std::shared_ptr<AgentLoopWebSocketTransport> webSocket_;
  std::shared_ptr<BeastHttpClient> client_;
  std::shared_ptr<AgentLoopHTTPTransport> http_;
  std::unique_ptr<AgentLoopPrimaryTransport> primary_;
  std::unique_ptr<fixtures::LiveStream> live_;
};

// Every kind of scripted answer, its digests computed by the oracle for the request it received, passes the
// event accumulator; an HTTP round and a warm-up run on connections of their own while the WebSocket is open.
TEST_F(AgentLoopFakeGatewayTest, ScriptedAnswersPassTheAccumulator) {
  start({{"answer",
          {{"kind", "answer"},
           {"deltas", {"Three things today:\n- the report is due at 17:00\n", "- bring the slides"}},
           {"summary", "the report is due at 17:00"}}},
         {"write", {{"kind", "write"}}},
         {"control", {{"kind", "host_terminal"}, {"control", "volume"}, {"value", "up"}}},
         {"tools", {{"kind", "tools"}, {"count", 2}}},
         {"error", {{"kind", "error"}, {"code", "gateway_overloaded"}}}});
  GatewayClient(GatewayClientConfig{base_, SecretString("rT0hVq2SsC0pZe1EnS5pSq"), {}}, client_).warmup();
  // Attempt 99 keeps this round apart from attempts 1 to 5 of the loop below. The gateway runs an
  // attempt id once, so a shared id would make one of the two a rerun.
  auto overHTTP = http_->events(requestFor(attemptNumber(99), "answer"));
  const auto httpSeen = collect(overHTTP);
  // The event types follow from the scripts: two deltas give two response.delta, a count of 2
  // gives two tool.call, and an error takes the place of response.final.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"answer", {"turn.plan", "response.delta", "response.delta", "response.final"}},
      {"write", {"turn.plan", "response.final"}},
      {"control", {"turn.plan", "response.final"}},
      {"tools", {"turn.plan", "tool.call", "tool.call", "response.final"}},
      {"error", {"turn.plan", "agent.error"}}};
  int attempt = 1;
  for (const auto& [transcript, types] : expected) {
    SCOPED_TRACE(transcript);
    const auto request = requestFor(attemptNumber(attempt++), transcript);
    const auto seen = round(request);
    EXPECT_EQ(seen->end(), "ok");
    std::vector<std::string> got;
    // A fresh accumulator for each round, as it checks events against the one request it was built
    // with.
    AgentLoopEventAccumulator accumulator(request);
    for (const auto& sourced : seen->elements()) {
      got.push_back(eventType(sourced.event));
      // Caught for each event, so a refusal is reported with the event's type and the remaining
      // events are still compared.
      try {
        accumulator.accept(sourced.event);
      } catch (const AgentLoopProtocolError& error) {
        ADD_FAILURE() << eventType(sourced.event) << ": " << error.code();
      }
    }
    EXPECT_EQ(got, types);
    // One letter per event: 'i' for the WebSocket, 's' for the HTTP fallback. The "answer" round
    // has four types, so "iiii" is expected.
    EXPECT_EQ(sourcesOf(seen->elements()), std::string(types.size(), 'i'));
    // The error round has no response.final, so finish() is not asked of it.
    if (transcript != "error") {
      EXPECT_NO_THROW((void)accumulator.finish());
    }
  }
  // Collected since before the loop, so this round ran alongside the WebSocket ones. It uses the
  // "answer" script too and has the same four events.
  ASSERT_TRUE(httpSeen->waitEnded());
  EXPECT_EQ(httpSeen->end(), "ok");
  EXPECT_EQ(httpSeen->elements().size(), 4u);
  // The records come from another process, so the test waits for the warm-up's record instead of
  // reading once.
  EXPECT_TRUE(gateway_->waitForRecords([](const auto& records) {
    for (const auto& record : records) {
      if (record.value("target", "") == "/v1/warmup") return true;
    }
    return false;
  }));
}

// The fallback table against the gateway: a WebSocket round that fails before its first event is rerun over
// HTTP with the same attempt id, which the gateway runs once; after the first event there is no rerun.
TEST_F(AgentLoopFakeGatewayTest, FallbackWhenTheConnectionDropsBeforeTheFirstEvent) {
  // The fault sits under "ws", so it hits the WebSocket alone and the HTTP rerun gets the normal
  // answer.
  start({{"*", {{"kind", "answer"}, {"text", "Hi"}, {"ws", {{"drop_before_first", true}}}}}});
  const auto request = requestFor(attemptNumber(1), "dropped");
  const auto seen = round(request);
  EXPECT_EQ(seen->end(), "ok");
  // Three events, each from HTTP: nothing of the dropped round reached the consumer.
  EXPECT_EQ(sourcesOf(seen->elements()), "sss");
  // The rerun carries the same request, so its events must satisfy an accumulator built from that
  // request.
  AgentLoopEventAccumulator accumulator(request);
  for (const auto& sourced : seen->elements()) accumulator.accept(sourced.event);
  EXPECT_NO_THROW((void)accumulator.finish());
  const auto rounds = recordsOf(gateway_->records(), "agent_round");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].at("transport"), "ws");
  EXPECT_EQ(rounds[0].at("ran"), true);
  EXPECT_EQ(rounds[1].at("transport"), "http");
  EXPECT_EQ(rounds[1].at("ran"), false) << "the rerun of the same attempt is not run again";
}

// Once one event has been delivered, a rerun would begin again from the plan and the consumer
// would see it twice. The round therefore ends with the disconnect code and the single event stays
// delivered.
TEST_F(AgentLoopFakeGatewayTest, NoFallbackAfterTheFirstEvent) {
  start({{"*", {{"kind", "answer"}, {"text", "Hi"}, {"ws", {{"drop_after", 1}}}}}});
  const auto seen = round(requestFor(attemptNumber(1), "dropped later"));
  EXPECT_EQ(seen->end(), "agent_transport_ws_disconnected");
  EXPECT_EQ(sourcesOf(seen->elements()), "i");
  EXPECT_EQ(recordsOf(gateway_->records(), "agent_round").size(), 1u) << "no HTTP request";
}

// A plan frame the wire decoder refuses, whether for a repeated key or for a key more: the round ends with the
// WebSocket's event code, is not rerun over HTTP, and the connection stays for the next round.
TEST_F(AgentLoopFakeGatewayTest, AnUndecodableFrameEndsTheRoundAndKeepsTheConnection) {
  start({{"repeated", {{"plan_key", "repeated"}}}, {"extra", {{"plan_key", "extra"}}}, {"ok", {{"text", "Hi"}}}});
  // The attempts run 1 "repeated", 2 "ok", 3 "extra", 4 "ok". Each id is used once, so the four
  // records counted below are four rounds and not reruns.
  int attempt = 1;
  for (const std::string transcript : {"repeated", "extra"}) {
    SCOPED_TRACE(transcript);
    const auto seen = round(requestFor(attemptNumber(attempt++), transcript));
    EXPECT_EQ(seen->end(), "agent_transport_ws_event_invalid");
    EXPECT_TRUE(seen->elements().empty());
    const auto next = round(requestFor(attemptNumber(attempt++), "ok"));
    EXPECT_EQ(next->end(), "ok");
    EXPECT_EQ(sourcesOf(next->elements()), "iii") << "over the same connection";
  }
  const auto rounds = recordsOf(gateway_->records(), "agent_round");
  ASSERT_EQ(rounds.size(), 4u) << "no HTTP rerun";
  for (const auto& record : rounds) EXPECT_EQ(record.at("transport"), "ws");
  // The stream is asked through onMain(), as everywhere in these tests, and not from the test's
  // own thread.
  EXPECT_EQ(live_->onMain([](GatewayStream& stream) { return stream.isConnected(); }), true);
}

// The welcome lists agent_shadow_v2 only, so a round starts on HTTP at once and still counts as
// 's'. With no transport left to fall back to, the rejection of status 201 becomes the end of the
// round.
TEST_F(AgentLoopFakeGatewayTest, WithoutTheFeatureEveryRoundGoesOverHTTPAndItsErrorIsTheRounds) {
  start({{"ok", {{"kind", "answer"}, {"text", "Hi"}}},
         {"created", {{"kind", "answer"}, {"text", "Hi"}, {"http", {{"status", 201}}}}}},
        {"agent_shadow_v2"});
  const auto served = round(requestFor(attemptNumber(1), "ok"));
  EXPECT_EQ(served->end(), "ok");
  EXPECT_EQ(sourcesOf(served->elements()), "sss");
  EXPECT_EQ(round(requestFor(attemptNumber(2), "created"))->end(), "agent_transport_http_rejected");
}

// HTTP faults of the gateway, round by round over the HTTP transport.
TEST_F(AgentLoopFakeGatewayTest, HTTPFaultsTable) {
  start({{"201", {{"http", {{"status", 201}}}}},
         {"no-store", {{"http", {{"no_store", false}}}}},
         {"257", {{"events", 257}}},
         {"long", {{"long_line", true}}},
         {"field", {{"field_off", true}}}});
  // Transcript, events delivered, end code. The first two faults lie in the response head, so no
  // event comes out; "257" delivers 256 and fails on the next one; "long" delivers one event
  // before the line that is too big.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"201", 0, "agent_transport_http_rejected"},
      {"no-store", 0, "agent_transport_cache_policy_invalid"},
      {"257", 256, "agent_transport_event_limit"},
      {"long", 1, "agent_transport_event_too_large"},
  };
  int attempt = 1;
  for (const auto& [transcript, events, end] : cases) {
    SCOPED_TRACE(transcript);
    auto stream = http_->events(requestFor(attemptNumber(attempt++), transcript));
    const auto seen = collect(stream);
    ASSERT_TRUE(seen->waitEnded());
    EXPECT_EQ(seen->elements().size(), events);
    EXPECT_EQ(seen->end(), end);
  }
  // One field off: the transport delivers it; the accumulator refuses the plan.
  const auto request = requestFor(attemptNumber(attempt), "field");
  auto stream = http_->events(request);
  const auto seen = collect(stream);
  ASSERT_TRUE(seen->waitEnded());
  // Has to be an ASSERT: the line below reads element 0.
  ASSERT_FALSE(seen->elements().empty());
  AgentLoopEventAccumulator accumulator(request);
  // The attempt is 5 here, after the four cases. The plan decodes, so only a comparison with the
  // request can show the wrong field.
  EXPECT_THROW(accumulator.accept(seen->elements()[0]), AgentLoopProtocolError);
}

TEST_F(AgentLoopFakeGatewayTest, AConsumerThatGoesAwaySendsExactlyOneCancel) {
  start({{"*", {{"text", "late"}, {"ws", {{"delay_ms", 300}}}}}});
  {
    auto stream = primary_->sourcedEvents(requestFor(attemptNumber(1), "slow"));
    // The round must have reached the gateway before the stream leaves this scope. The 300 ms
    // delay keeps it unanswered until then, so there is still something to cancel.
    ASSERT_TRUE(gateway_->waitForRecords([](const auto& records) { return !recordsOf(records, "agent_round").empty(); }));
  }
  ASSERT_TRUE(gateway_->waitForRecords([](const auto& records) { return textFramesOf(records, "agent.cancel") > 0; }));
  // A round answered to its end afterwards sends none.
  EXPECT_EQ(round(requestFor(attemptNumber(2), "slow"))->end(), "ok");
  // Counted only after the second round has ended. Both rounds share one connection, so a second
  // cancel for the first round, sent before the second request, would be on record by now.
  EXPECT_EQ(textFramesOf(gateway_->records(), "agent.cancel"), 1u);
  EXPECT_EQ(recordsOf(gateway_->records(), "agent_round").size(), 2u) << "and no HTTP rerun";
}

// Of the 5,000 flooded events the consumer gets 256, the same bound as over HTTP, and the next one
// ends the round. The gateway is still sending at that point, so it is told to stop with a cancel.
TEST_F(AgentLoopFakeGatewayTest, AFloodingGatewayIsCutAtTheRoundsEventBound) {
  start({{"*", {{"text", "x"}, {"flood", 5'000}}}});
  const auto seen = round(requestFor(attemptNumber(1), "flood"));
  EXPECT_EQ(seen->end(), "agent_transport_ws_event_invalid");
  EXPECT_EQ(seen->elements().size(), 256u);
  EXPECT_TRUE(gateway_->waitForRecords([](const auto& records) { return textFramesOf(records, "agent.cancel") == 1; }));
}

// Shadow rounds ride on the same connection: answered by the oracle and accepted by the shadow accumulator; a
// plan that does not answer ends the round; a disconnect tells the gateway of the round still open.
TEST_F(AgentLoopFakeGatewayTest, ShadowRoundsOverTheStream) {
  // The deltas mix Chinese text, spaces and a slash, which JSON writers may escape differently;
  // the text has to come through the gateway, the oracle and the decoder unchanged. Two deltas
  // make four events.
  start({{"*", {{"shadow", {{"deltas", {"明天 9 点", "有会 / ok"}}}}}}}, {"agent_loop_v2", "agent_shadow_v2"});
  const auto request = shadowRequestFor(attemptNumber(1));
  auto stream = primary_->shadowEvents(request);
  const auto seen = collect(stream);
  ASSERT_TRUE(seen->waitEnded());
  EXPECT_EQ(seen->end(), "ok");
  ASSERT_EQ(seen->elements().size(), 4u);
  AgentLoopShadowEventAccumulator accumulator(request);
  for (const auto& event : seen->elements()) EXPECT_NO_THROW(accumulator.accept(event));
  EXPECT_NO_THROW((void)accumulator.finish());
}

TEST_F(AgentLoopFakeGatewayTest, ShadowPlansThatDoNotAnswerEndTheRoundAndADisconnectCancelsOpenOnes) {
  // A plan with this disposition is the whole round: one event and a normal end, with no error
  // code.
  start({{"*", {{"shadow", {{"disposition", "write_candidate"}}}}}}, {"agent_loop_v2", "agent_shadow_v2"});
  auto stream = primary_->shadowEvents(shadowRequestFor(attemptNumber(1)));
  const auto seen = collect(stream);
  ASSERT_TRUE(seen->waitEnded());
  EXPECT_EQ(seen->elements().size(), 1u);
  EXPECT_EQ(seen->end(), "ok");

  // A round the gateway never answers: its own speculation attempt, delayed beyond the disconnect.
  gateway_.reset();
  // A second start() builds a new gateway, stream and set of transports. The new process gets the
  // same directory as the old one, which is why the old one is destroyed first.
  start({{"*", {{"ws", {{"delay_ms", 2'000}}}}}}, {"agent_loop_v2", "agent_shadow_v2"});
  auto open = primary_->shadowEvents(shadowRequestFor(attemptNumber(2)));
  const auto openSeen = collect(open);
  // Without this wait the disconnect could overtake the request, and there would be no open round
  // to cancel.
  ASSERT_TRUE(gateway_->waitForRecords([](const auto& records) { return !recordsOf(records, "agent_round").empty(); }));
  live_->onMain([](GatewayStream& stream) {
    stream.disconnect();
    return 0;
  });
  // Read without waitEnded(): by the time disconnect() has returned, the open round must already
  // have its end.
  EXPECT_EQ(openSeen->end(), "agent_shadow_transport_ws_disconnected");
  // The cancel has to leave before the connection closes, or the gateway could not record it. The
  // 2,000 ms delay keeps the round unanswered meanwhile.
  EXPECT_TRUE(gateway_->waitForRecords([](const auto& records) { return textFramesOf(records, "agent.shadow.cancel") == 1; }));
}

}  // namespace
}  // namespace roridud
