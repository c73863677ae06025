#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "platform/sim/SimWebSocketConnector.hpp"

namespace roridud::fixtures {

// Records what the stream asks of the agent-loop transport, one line a call.
class RecordingAgentTransport final : public AgentLoopFrameTransport {
 public:
  explicit RecordingAgentTransport(std::vector<std::string>& calls) : calls_(calls) {}
  void setAvailable(bool available) override { calls_.push_back(std::string("available ") + (available ? "1" : "0")); }
  void setShadowAvailable(bool available, bool sendCancellation) override {
    calls_.push_back(std::string("shadowAvailable ") + (available ? "1" : "0") + (sendCancellation ? " cancel" : ""));
  }
  void failAll(std::string_view code) override { calls_.push_back("failAll " + std::string(code)); }
  void failAllShadow(std::string_view code) override { calls_.push_back("failAllShadow " + std::string(code)); }
  void accept(ByteView frame) override { calls_.push_back("accept " + toString(frame)); }
  void acceptShadow(ByteView frame) override { calls_.push_back("acceptShadow " + toString(frame)); }

 private:
  std::vector<std::string>& calls_;
};

// Keeps the lines the stream logs, as the sink receives them (redacted).
class RecordingGatewayLog final : public GatewayLog {
 public:
  explicit RecordingGatewayLog(std::vector<std::string>& lines) : lines_(lines) {}

 protected:
  void record(const std::string& redactedLine) const override { lines_.push_back(redactedLine); }

 private:
  std::vector<std::string>& lines_;
};

// A stream on a manual executor and clock over scripted sockets: the test plays the gateway.
struct StreamHarness {
  ManualExecutor main;
  ManualClock clock;
  SimWebSocketConnector connector;
  RuntimeTrace trace{clock};
  std::vector<std::string> transportCalls;
  std::vector<std::string> logs;
  RecordingGatewayLog log{logs};
  std::vector<GatewayStreamEvent> events;
  AgentLoopFrameSender sender;
  std::shared_ptr<GatewayStream> stream;

  explicit StreamHarness(std::string url = "http://127.0.0.1:9000") {
    stream = GatewayStream::make(
        GatewayStreamConfig{std::move(url), SecretString("secret-token")},
        GatewayStream::Dependencies{main, clock, connector,
                                    [this](AgentLoopFrameSender frameSender) {
                                      sender = std::move(frameSender);
                                      return std::make_unique<RecordingAgentTransport>(transportCalls);
                                    },
                                    trace, log});
    stream->onEvent = [this](const GatewayStreamEvent& event) { events.push_back(event); };
  }

  void run() { main.runUntilIdle(); }
  [[nodiscard]] std::shared_ptr<SimWebSocketConnection> socket() const { return connector.last(); }

  void receive(const std::string& text) {
    socket()->receiveText(text);
    run();
  }
  void receive(const char* text) { receive(std::string(text)); }
  void receive(const json::Value& message) { receive(json::write(message)); }

  // Opens, negotiates with the given features, and forgets the events and transport calls this produced.
  void connect(json::Value features = json::Value::array({"agent_loop_v2", "agent_shadow_v2"})) {
    (void)stream->openConnection();
    run();
    socket()->open();
    run();
    receive(json::Value{{"type", "protocol.welcome"}, {"selected", 2}, {"features", std::move(features)}});
    events.clear();
    transportCalls.clear();
  }

  [[nodiscard]] std::vector<json::Value> sentJSON() const {
    std::vector<json::Value> out;
    for (const auto& text : socket()->sentTexts()) out.push_back(json::parse(text));
    return out;
  }
  [[nodiscard]] std::vector<std::string> sentTypes() const {
    std::vector<std::string> out;
    for (const auto& message : sentJSON()) out.push_back(message.value("type", ""));
    return out;
  }

  // The reasons of the disconnected events so far.
  [[nodiscard]] std::vector<std::string> disconnects() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (const auto* d = event.as<GatewayStreamEvent::Disconnected>()) out.push_back(d->reason);
    }
    return out;
  }
};

}  // namespace roridud::fixtures
