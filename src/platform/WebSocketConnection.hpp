#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// What a client WebSocket connection reports. Calls come from the transport's own thread, one at a time and
// in order; a listener moves the work to its owner's executor before touching any state. After close() or
// cancel() the connection may still deliver late calls, which the owner recognizes by the connection's
// identity and ignores.
// Threading: the transport's I/O thread, one call at a time; re-post to the owner's executor.
class WebSocketListener {
 public:
  virtual ~WebSocketListener() = default;

  // The upgrade succeeded.
  virtual void webSocketDidOpen() = 0;
  virtual void webSocketDidReceiveText(std::string text) = 0;
  virtual void webSocketDidReceiveBinary(Bytes data) = 0;
  // The peer closed the connection with this close code (1005 when it gave none).
  virtual void webSocketDidClose(std::uint16_t code, std::string reason) = 0;
  // Connecting, the TLS handshake, the upgrade or a read failed; the text describes the error.
  virtual void webSocketDidFail(std::string description) = 0;
  // The server answered the upgrade with a redirection. It is never followed.
  virtual void webSocketWasRedirected() = 0;
};

struct WebSocketRequest {
  // "ws" or "wss" URL. Plain "ws" is the caller's decision (the URL policy allows it for loopback only).
  std::string url;
  // Extra header fields of the upgrade request, such as "Authorization".
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound on connecting, the TLS handshake and the upgrade.
  std::chrono::milliseconds handshakeTimeout{6'000};
  // Inbound messages above this size fail the connection.
  std::size_t maximumMessageBytes = 2'097'152;
};

// One client connection; sends are written in call order.
// Threading: every member may be called from any thread.
class WebSocketConnection {
 public:
  // nullopt on success, else the error's description. Called on the transport's thread.
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~WebSocketConnection() = default;

  // Connects and upgrades; the result arrives at the listener.
  virtual void start() = 0;
  virtual void sendText(std::string text, SendCompletion completion) = 0;
  virtual void sendBinary(Bytes data, SendCompletion completion) = 0;
  // A keep-alive ping; its outcome is not reported.
  virtual void sendPing() = 0;
  // Closes with a close code; nothing more is reported.
  virtual void close(std::uint16_t code) = 0;
  // Drops the connection at once, without a close frame; nothing more is reported.
  virtual void cancel() = 0;
};

// Makes connections. The production connector verifies TLS peers against the system trust store.
// Threading: makeConnection() from any thread.
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;

  [[nodiscard]] virtual std::shared_ptr<WebSocketConnection> makeConnection(
      WebSocketRequest request, std::shared_ptr<WebSocketListener> listener) = 0;
};

}  // namespace roridud
