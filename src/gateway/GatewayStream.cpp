#include "gateway/GatewayStream.hpp"

#include <chrono>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayURLPolicy.hpp"
#include "gateway/GatewayToken.hpp"
#include "platform/WebSocketConnection.hpp"

namespace roridud {

namespace {

constexpr auto connectionOpenTimeout = std::chrono::seconds(8);
constexpr auto negotiationTimeout = std::chrono::seconds(5);
constexpr auto keepAliveInterval = std::chrono::seconds(25);
constexpr auto upgradeRequestTimeout = std::chrono::seconds(6);
constexpr std::size_t maximumMessageBytes = 2'097'152;
constexpr std::uint16_t goingAway = 1001;

}  // namespace

// Hands one connection's reports to the stream. The connection replies on the main executor and falls silent
// once the stream cancels or closes it (which the stream does before it goes), so a report always belongs to
// the current connection of a live stream.
class GatewayStream::SocketListener final : public WebSocketListener {
 public:
  explicit SocketListener(GatewayStream& stream) : stream_(stream) {}

  void webSocketDidOpen() override { stream_.socketOpened(); }
  void webSocketDidReceiveText(std::string text) override { stream_.socketReceivedText(text); }
  void webSocketDidReceiveBinary(Bytes) override {
    // The gateway sends no binary frames to the client; they are discarded unread.
  }
  void webSocketDidClose(std::uint16_t code, std::string) override { stream_.socketClosed(code); }
  void webSocketDidFail(std::string description) override { stream_.socketFailed(description); }
  void webSocketWasRedirected() override { stream_.socketRedirected(); }

 private:
  GatewayStream& stream_;
};

std::optional<GatewayStreamConfig> GatewayStreamConfig::load(std::string gatewayURL, SecretString token) {
  if (!isUsableBearerToken(token.view())) return std::nullopt;
  return GatewayStreamConfig{std::move(gatewayURL), std::move(token)};
}

std::shared_ptr<GatewayStream> GatewayStream::make(GatewayStreamConfig config, Dependencies dependencies) {
  return std::shared_ptr<GatewayStream>(new GatewayStream(std::move(config), std::move(dependencies)));
}

GatewayStream::GatewayStream(GatewayStreamConfig config, Dependencies dependencies)
    : config_(std::move(config)),
      main_(dependencies.main),
      clock_(dependencies.clock),
      connector_(dependencies.connector),
      agentLoopTransportFactory_(std::move(dependencies.agentLoopTransportFactory)),
      trace_(dependencies.trace),
      log_(dependencies.log),
      pingTimer_(clock_, main_),
      connectionOpenTimer_(clock_, main_),
      negotiationTimer_(clock_, main_) {}

GatewayStream::~GatewayStream() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (task_) task_->cancel();
}

void GatewayStream::log(const std::string& line) const { log_.write(line); }

void GatewayStream::startNewGeneration() { generationWeakFactory_.invalidateWeakPtrs(); }

void GatewayStream::cancelTimers() {
  pingTimer_.stop();
  connectionOpenTimer_.stop();
  negotiationTimer_.stop();
}

GatewayStream::ConnectionAttemptResult GatewayStream::openConnection() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (task_) return isConnected_ ? ConnectionAttemptResult::alreadyConnected : ConnectionAttemptResult::alreadyConnecting;
  const auto url = GatewayURLPolicy::webSocketURL(config_.gatewayURL);
  if (!url) return ConnectionAttemptResult::unavailable;

  // The token was checked where the configuration was loaded; this is the last point before it becomes a header.
  if (!isUsableBearerToken(config_.token.view())) return ConnectionAttemptResult::unavailable;
  WebSocketRequest request;
  request.url = *url;
  request.authorization = std::make_shared<const SecretString>(config_.token.prefixedWith("Bearer "));
  request.handshakeTimeout = upgradeRequestTimeout;
  request.maximumMessageBytes = maximumMessageBytes;

  negotiationState_ = {};
  startNewGeneration();
  task_ = connector_.makeConnection(std::move(request), std::make_shared<SocketListener>(*this), main_, {});
  task_->start();

  // Stopped with the connection (failure, disconnect), so it only ever times out this one.
  connectionOpenTimer_.start(connectionOpenTimeout, [this] {
    if (task_ && !isConnected_) fail("网关 WebSocket 建连超时");
  });
  return ConnectionAttemptResult::opened;
}

void GatewayStream::socketOpened() {
  if (!task_) return;
  isConnected_ = false;
  connectionOpenTimer_.stop();
  protocolVersion_ = supportedProtocolVersion;
  connectedEmitted_ = false;
  negotiationState_ = {NegotiationState::Kind::awaitingWelcome, 0};

  pingTimer_.startRepeating(keepAliveInterval, [this] {
    if (task_) task_->sendPing();
  });

  sendRawJSON(json::Value{{"type", "protocol.hello"}, {"supported", json::Value::array({supportedProtocolVersion})}},
              /*beforeNegotiation=*/true);

  negotiationTimer_.start(negotiationTimeout, [this] {
    if (negotiationState_.kind == NegotiationState::Kind::awaitingWelcome) fail("网关 Turn Protocol v2 协商超时");
  });
}

void GatewayStream::socketReceivedText(const std::string& text) {
  if (!task_) return;
  handleJSON(text);
}

void GatewayStream::socketClosed(std::uint16_t code) {
  failAfterRaisedEvents("连接关闭（" + std::to_string(code) + "）");
}

void GatewayStream::socketFailed(const std::string& description) { failAfterRaisedEvents(description); }

void GatewayStream::failAfterRaisedEvents(std::string reason) {
  if (!task_) return;
  main_.post(generationWeakFactory_.weakPtr().bind(
      [reason = std::move(reason)](GatewayStream& stream) { stream.fail(reason); }));
}

void GatewayStream::socketRedirected() { fail("网关 WebSocket 拒绝重定向"); }

void GatewayStream::finishNegotiation() {
  if (connectedEmitted_) return;
  if (negotiationState_.kind != NegotiationState::Kind::locked || negotiationState_.version != protocolVersion_) return;
  negotiationTimer_.stop();
  isConnected_ = true;
  connectedEmitted_ = true;
  emit(Event{Event::Connected{}});
}

void GatewayStream::emit(Event event) {
  // An event raised before a later open, failure or disconnect belongs to a connection that is gone.
  main_.post(generationWeakFactory_.weakPtr().bind([event = std::move(event)](GatewayStream& stream) {
    if (stream.onEvent) stream.onEvent(event);
  }));
}

void GatewayStream::fail(const std::string& reason) {
  if (!task_) return;
  task_->cancel();
  task_.reset();
  startNewGeneration();
  isConnected_ = false;
  connectedEmitted_ = false;
  negotiationState_ = {};
  negotiatedAgentLoopFeatures_.clear();
  // No cancellation frames: the connection is already gone.
  agentLoopWebSocketTransport().setAvailable(false);
  agentLoopWebSocketTransport().setShadowAvailable(false, false);
  deferredCommit_.reset();
  audioFlow_.cancel(std::nullopt);
  cancelTimers();
  emit(Event{Event::Disconnected{reason}});
}

void GatewayStream::disconnect() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Shadow cancellations go out first, while the connection can still carry them.
  agentLoopWebSocketTransport().setShadowAvailable(false, true);
  startNewGeneration();
  cancelTimers();
  isConnected_ = false;
  connectedEmitted_ = false;
  negotiationState_ = {};
  negotiatedAgentLoopFeatures_.clear();
  agentLoopWebSocketTransport().setAvailable(false);
  deferredCommit_.reset();
  firstAudioSent_.clear();
  audioFlow_.cancel(std::nullopt);
  if (task_) {
    task_->close(goingAway);
    task_.reset();
  }
}

AgentLoopFrameTransport& GatewayStream::agentLoopWebSocketTransport() {
  if (!agentLoopTransport_) {
    // The sender may be called from any thread; the frame is sent on the main executor.
    agentLoopTransport_ = agentLoopTransportFactory_([weak = weakFactory_.weakPtr(), &main = main_](Bytes frame) {
      // Off the main executor the answer may be stale at once; the posted frame is then dropped.
      if (!weak) return false;
      if (main.isCurrent()) {
        weak->sendRawJSONString(frame);
      } else {
        main.post(weak.bind([frame = std::move(frame)](GatewayStream& stream) { stream.sendRawJSONString(frame); }));
      }
      return true;
    });
  }
  return *agentLoopTransport_;
}

}  // namespace roridud
