/*
 * Brings up a fake gateway process and connects a real stream and HTTP client to it, giving tests
 * the agent-loop transport over actual TLS. `start` does the work in a fixed order: certificates
 * are written, the gateway is launched, the stream and both transports are built on its port, and
 * only then is the connection opened. The accessors hand out what `start` created, so it has to
 * run first.
 */
#pragma once

// tools/fake-gateway over TLS loopback with a CA made for the test, its agent loop answering from scripts (the
// python3 oracle computes the answers for the requests a run really sends), and the application's primary
// agent-loop transport over it. Needs RORIDUD_FAKE_GATEWAY and RORIDUD_AGENT_LOOP_ORACLE.

#include <filesystem>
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
#include "platform/linux/net/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud::testing {

// The stream's factory captures `this`, so an instance must stay where it is once started.
class GatewayAgentLoop {
 public:
  static constexpr const char* kGatewayToken = "rT7kPq2ZxW9mLb4NvC8sYd";

  // Starts the gateway with agent-loop `scripts` (question to answer) and connects the stream; false when the
  // stream did not connect.
  [[nodiscard]] bool start(json::Value scripts) {
    const std::string dir = directory_.path().string();
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the gateway is given their paths.
    std::ofstream(dir + "/chain.pem") << certificates_.serverChainPem;
    std::ofstream(dir + "/key.pem") << certificates_.serverKeyPem;
    std::ofstream(dir + "/ca.pem") << certificates_.authorityPem;
    const json::Value welcome{{"type", "protocol.welcome"}, {"selected", 2}, {"features", {"agent_loop_v2", "agent_shadow_v2"}}};
    // The gateway answers the client's hello with this welcome, which settles the protocol and
    // announces the features the stream may use.
    const json::Value hello{{"on", "protocol.hello"}, {"do", json::Value::array({json::Value{{"send", welcome}}})}};
    const json::Value scenario{{"concurrent", true},
                               {"agent", {{"scripts", std::move(scripts)}}},
                               {"connections", json::Value::array({json::Value{{"rules", json::Value::array({hello})}}})}};
    gateway_ = std::make_unique<fixtures::FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, directory_.path(), scenario,
        fixtures::FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
        std::vector<std::string>{"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
    // The port is known only from the running gateway, so the base address cannot be built
    // earlier.
    const std::string base = "https://127.0.0.1:" + std::to_string(gateway_->port());
    live_ = std::make_unique<fixtures::LiveStream>(
        base, SystemClock::shared(), BeastWebSocketConnector::Options{TlsTrustForTests::anchors(dir + "/ca.pem")},
        [this](AgentLoopFrameSender sender) {
          webSocket_ = AgentLoopWebSocketTransport::make(std::move(sender));
          return webSocket_;
        });
    // The primary transport below copies `webSocket_`, so the factory above must have run by then.
    // This asks the stream for its transport on main and discards the answer.
    live_->onMain([](GatewayStream& stream) { return &stream.agentLoopWebSocketTransport(); });
    client_ = std::make_shared<BeastHttpClient>(BeastHttpClient::Options{TlsTrustForTests::anchors(dir + "/ca.pem")});
    AppConfig config;
    config.gatewayURL = base;
    config.token = SecretString(kGatewayToken);
    auto http = std::make_shared<AgentLoopHTTPTransport>(
        config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, client_);
    transport_ = std::make_shared<AgentLoopPrimaryTransport>(webSocket_, http);
    // The connection is opened last, when both transports are in place; the wait that follows
    // decides the result.
    live_->onMain([](GatewayStream& stream) { return stream.openConnection(); });
    return live_->waitFor<GatewayStreamEvent::Connected>().has_value();
  }

  [[nodiscard]] std::shared_ptr<AgentLoopTransporting> transport() const { return transport_; }
  // Dereferences the pointer, so it may be called only after `start`.
  [[nodiscard]] fixtures::FakeGatewayProcess& gateway() { return *gateway_; }
  [[nodiscard]] std::filesystem::path directory() const { return directory_.path(); }

 private:
  // Members are destroyed in reverse order: the stream goes before the socket pointer its factory
  // writes and before the gateway, and the directory with the certificate files goes last.
  TemporaryDirectory directory_;
  // The certificate names the loopback address the base URL uses; with another name, host
  // verification would fail.
  TestCertificates certificates_ = TestCertificates::make("IP:127.0.0.1");
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::shared_ptr<AgentLoopWebSocketTransport> webSocket_;
  std::shared_ptr<BeastHttpClient> client_;
  std::unique_ptr<fixtures::LiveStream> live_;
  std::shared_ptr<AgentLoopTransporting> transport_;
};

}  // namespace roridud::testing
