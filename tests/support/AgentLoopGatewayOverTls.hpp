/*
 * Builds a complete agent-loop client and server pair for one test, joined by real TLS on the
 * loopback address. The constructor writes the certificates, starts the fake gateway, then builds
 * the stream and the HTTP client against its port, both trusting the test's own CA. The two legs
 * are combined into one primary transport. A test calls connect() and then sends through
 * transport(), while process() gives access to the gateway side.
 */
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "gateway/support/LiveStream.hpp"
#include "platform/linux/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud::testing {

// tools/fake-gateway over TLS with a CA made for the test, answering the agent-loop `scripts` with what the python3
// oracle computes for the requests really sent, and the application's primary agent-loop transport over it: the
// gateway stream's WebSocket leg, HTTP (bearing `token`) as its rerun. The stream is open once connect() says so.
class AgentLoopGatewayOverTls {
 public:
  // The order of steps matters: the gateway reads the certificate files, the URL needs the port of
  // the started process, and the combined transport needs both legs.
  AgentLoopGatewayOverTls(const std::string& fakeGateway, const std::string& oracle, json::Value scripts,
                          const std::string& token) {
    const std::string dir = directory_.path().string();
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the gateway starts.
    std::ofstream(dir + "/chain.pem") << certificates_.serverChainPem;
    std::ofstream(dir + "/key.pem") << certificates_.serverKeyPem;
    std::ofstream(dir + "/ca.pem") << certificates_.authorityPem;
    // The reply to the client's hello: it selects protocol 2 and offers agent_loop_v2.
    const json::Value welcome{{"type", "protocol.welcome"}, {"selected", 2}, {"features", {"agent_loop_v2"}}};
    const json::Value hello{{"on", "protocol.hello"}, {"do", json::Value::array({json::Value{{"send", welcome}}})}};
    const json::Value scenario{{"concurrent", true},
                               {"agent", {{"scripts", std::move(scripts)}}},
                               {"connections", json::Value::array({json::Value{{"rules", json::Value::array({hello})}}})}};
    process_ = std::make_unique<fixtures::FakeGatewayProcess>(
        fakeGateway, directory_.path(), scenario, fixtures::FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
        std::vector<std::string>{"--oracle", oracle});
    const std::string base = "https://127.0.0.1:" + std::to_string(process_->port());
    // The factory callback keeps the WebSocket leg in webSocket_ as well as handing it to the
    // stream. It captures this, so the object must stay at its address.
    live_ = std::make_unique<fixtures::LiveStream>(
        base, SystemClock::shared(), BeastWebSocketConnector::Options{TlsTrustForTests::anchors(dir + "/ca.pem")},
        [this](AgentLoopFrameSender sender) {
          webSocket_ = AgentLoopWebSocketTransport::make(std::move(sender));
          return webSocket_;
        });
    // Asks for the stream's WebSocket transport on its main thread, before webSocket_ is copied
    // into transport_ below.
    live_->onMain([](GatewayStream& stream) { return &stream.agentLoopWebSocketTransport(); });
    client_ = std::make_shared<BeastHttpClient>(BeastHttpClient::Options{TlsTrustForTests::anchors(dir + "/ca.pem")});
    AppConfig config;
    config.gatewayURL = base;
    config.token = SecretString(token);
    // The HTTP leg is told about agentLoopV2 directly and doesn't wait for the welcome message.
    auto http = std::make_shared<AgentLoopHTTPTransport>(
        config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, client_);
    transport_ = std::make_shared<AgentLoopPrimaryTransport>(webSocket_, http);
  }

  // Opens the gateway stream; false when it did not connect within the process budget.
  [[nodiscard]] bool connect() {
    // Opening is only requested here; the Connected event awaited next shows that it succeeded.
    live_->onMain([](GatewayStream& stream) { return stream.openConnection(); });
    return live_->waitFor<GatewayStreamEvent::Connected>().has_value();
  }

  [[nodiscard]] const std::shared_ptr<AgentLoopPrimaryTransport>& transport() const { return transport_; }
  [[nodiscard]] fixtures::FakeGatewayProcess& process() { return *process_; }

 private:
  // Members are destroyed in reverse order: the transport and the stream go before the gateway
  // process, and the folder with its certificate files goes last.
  TemporaryDirectory directory_;
  TestCertificates certificates_ = TestCertificates::make("IP:127.0.0.1");
  std::unique_ptr<fixtures::FakeGatewayProcess> process_;
  std::shared_ptr<AgentLoopWebSocketTransport> webSocket_;
  std::shared_ptr<BeastHttpClient> client_;
  std::unique_ptr<fixtures::LiveStream> live_;
  std::shared_ptr<AgentLoopPrimaryTransport> transport_;
};

}  // namespace roridud::testing
