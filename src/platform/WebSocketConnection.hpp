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
#include "base/SecretString.hpp"
#include "base/async/CancellationToken.hpp"

namespace roridud {

class Executor;

// What a client WebSocket connection reports: on the executor its owner named, one call at a time and in order.
// Once close() or cancel() was called (or the owner's cancellation token cancelled), nothing more is reported.
// Threading: the owner's executor (`replyOn`), one call at a time.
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
  // Extra header fields of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound on connecting, the TLS handshake and the upgrade.
  std::chrono::milliseconds handshakeTimeout{6'000};
  // Inbound messages above this size fail the connection.
  std::size_t maximumMessageBytes = 2'097'152;
  // The "Authorization" field's value ("Bearer " and the token), kept as a secret until it is written. Must not
  // contain CR, LF or NUL, like every header value.
  std::shared_ptr<const SecretString> authorization = nullptr;
};

// One client connection; sends are written in call order.
// Threading: every member may be called from any thread.
class WebSocketConnection {
 public:
  // nullopt on success, else the error's description. Called on the owner's executor, and not at all once the
  // connection was closed or cancelled.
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

  // The listener's calls and the send completions are posted to `replyOn`, which must outlive the connection's
  // close(), cancel() or cancellation. Cancelling `cancellation` drops the connection as cancel() does.
  [[nodiscard]] virtual std::shared_ptr<WebSocketConnection> makeConnection(WebSocketRequest request,
                                                                            std::shared_ptr<WebSocketListener> listener,
                                                                            Executor& replyOn,
                                                                            CancellationToken cancellation) = 0;
};

}  // namespace roridud
