#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/SecretString.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "gateway/AgentLoopFrameTransport.hpp"
#include "gateway/AgentLoopNegotiatedFeature.hpp"
#include "gateway/AudioSendWindow.hpp"
#include "gateway/GatewayStreamEvent.hpp"

namespace roridud {

class Clock;
class Executor;
class GatewayLog;
class RuntimeTrace;
class WebSocketConnection;
class WebSocketConnector;

// The two configuration values the stream uses; a changed configuration means a new stream.
struct GatewayStreamConfig {
  std::string gatewayURL;
  SecretString token;

  // The configuration as loaded from the settings: none when the token holds a control character (a CR or LF
  // would write request header fields of its own).
  [[nodiscard]] static std::optional<GatewayStreamConfig> load(std::string gatewayURL, SecretString token);
};

// The one WebSocket connection to the speech gateway ("/v1/stream", Turn Protocol v2): connection life and
// negotiation, the strict reader of inbound frames, turn messages and audio under the gateway's credit, and
// the carrier of agent-loop frames.
//
// Threading: every member is called on the main executor, where events are delivered too. The connection
// replies on the main executor as well, and says nothing more once the stream cancelled or closed it, so a
// replaced or failed connection has no late effect. The executor, clock, connector, trace and log must outlive
// the stream. The stream never reconnects by itself.
class GatewayStream {
 public:
  using Event = GatewayStreamEvent;

  enum class ConnectionAttemptResult { opened, alreadyConnecting, alreadyConnected, unavailable };

  struct NegotiationState {
    enum class Kind { idle, awaitingWelcome, locked } kind = Kind::idle;
    int version = 0;  // the agreed version when locked

    friend bool operator==(const NegotiationState&, const NegotiationState&) = default;
  };

  struct Dependencies {
    Executor& main;
    Clock& clock;
    WebSocketConnector& connector;
    AgentLoopTransportFactory agentLoopTransportFactory;
    RuntimeTrace& trace;
    // Operator log lines, always redacted; the application passes GatewayLog::process().
    const GatewayLog& log;
  };

  // The only Turn Protocol versions this client offers.
  static constexpr int supportedProtocolVersion = 2;

  [[nodiscard]] static std::shared_ptr<GatewayStream> make(GatewayStreamConfig config, Dependencies dependencies);
  ~GatewayStream();

  GatewayStream(const GatewayStream&) = delete;
  GatewayStream& operator=(const GatewayStream&) = delete;

  // The one consumer of events; set right after construction.
  std::function<void(const Event&)> onEvent;

  ConnectionAttemptResult openConnection();
  // Closes for good (configuration reload) with close code 1001; no event follows.
  void disconnect();

  [[nodiscard]] bool isConnected() const noexcept { return isConnected_; }
  // Whether a connection attempt or connection exists (the application reconnects only without one).
  [[nodiscard]] bool hasTask() const noexcept { return task_ != nullptr; }
  [[nodiscard]] NegotiationState negotiationState() const noexcept { return negotiationState_; }
  [[nodiscard]] const AgentLoopNegotiatedFeatures& negotiatedAgentLoopFeatures() const noexcept {
    return negotiatedAgentLoopFeatures_;
  }
  [[nodiscard]] AudioFlowSnapshot audioFlowSnapshot() const { return audioFlow_.snapshot(); }

  // One turn message ("turn.start", "turn.commit", "turn.cancel", ...); nothing is sent unless connected.
  void sendJSON(const json::Value& message);
  // One captured chunk of the turn with its ledger sequence; true when the window accepted it (sent or
  // queued). False means the application stops streaming the turn.
  bool sendAudio(ByteView pcm, const std::optional<TurnReference>& turn, std::uint32_t sequence);

  // The agent-loop transport riding on this connection, made on first use.
  [[nodiscard]] AgentLoopFrameTransport& agentLoopWebSocketTransport();
  // One outbound agent frame (UTF-8 JSON bytes).
  void sendRawJSONString(ByteView frame);

 private:
  class SocketListener;

  GatewayStream(GatewayStreamConfig config, Dependencies dependencies);

  // Connection life.
  void socketOpened();
  void socketReceivedText(const std::string& text);
  void socketClosed(std::uint16_t code);
  void socketFailed(const std::string& description);
  void socketRedirected();
  void fail(const std::string& reason);
  // The end of a connection, taken behind the events it already raised (they are posted to main as they are
  // read), so a server's last frames before its close (a final, a retry, an error) are never dropped by it.
  void failAfterRaisedEvents(std::string reason);
  void emit(Event event);
  void finishNegotiation();
  // A new connection, a failure or a disconnect: events raised before it are dropped.
  void startNewGeneration();
  void cancelTimers();

  // Inbound frames.
  void handleJSON(const std::string& text);
  void handleWelcome(const json::Value& message);
  void routeAgentFrame(const std::string& text, bool primary);
  void handleTurnAck(const json::Value& message);
  void handleAudioAck(const json::Value& message);
  void handleRetry(const json::Value& message);

  // Outbound.
  void sendRawJSON(const json::Value& message, bool beforeNegotiation);
  // A send completion that runs `handler` when the send failed (the connection reports nothing once it is no
  // longer the current one).
  [[nodiscard]] std::function<void(std::optional<std::string>)> onSendError(
      std::function<void(GatewayStream&, const std::string&)> handler);
  void sendPackets(std::vector<AudioFlowPacket> packets);
  void flushDeferredCommitIfReady(const TurnReference& turn);
  void handleAudioFlowFailure(AudioSendWindow::FlowError error, const TurnReference& turn);
  void failAgentRounds(std::string_view primaryCode, std::string_view shadowCode);
  [[nodiscard]] std::optional<TurnMode> windowTurnMode() const;
  void log(const std::string& line) const;

  GatewayStreamConfig config_;
  Executor& main_;
  Clock& clock_;
  WebSocketConnector& connector_;
  AgentLoopTransportFactory agentLoopTransportFactory_;
  RuntimeTrace& trace_;
  const GatewayLog& log_;

  bool isConnected_ = false;
  std::shared_ptr<WebSocketConnection> task_;
  Timer pingTimer_;
  Timer connectionOpenTimer_;
  Timer negotiationTimer_;
  bool connectedEmitted_ = false;
  AudioSendWindow audioFlow_{AudioSendWindow::streamBufferLimit};
  std::optional<std::pair<TurnReference, json::Value>> deferredCommit_;
  std::set<std::string> firstAudioSent_;
  NegotiationState negotiationState_;
  int protocolVersion_ = supportedProtocolVersion;
  AgentLoopNegotiatedFeatures negotiatedAgentLoopFeatures_;
  std::shared_ptr<AgentLoopFrameTransport> agentLoopTransport_;
  [[no_unique_address]] SequenceChecker sequence_;
  // Last, so that they go first. The generation's pointers carry the events of one connection.
  WeakPtrFactory<GatewayStream> generationWeakFactory_{this};
  WeakPtrFactory<GatewayStream> weakFactory_{this};
};

}  // namespace roridud
