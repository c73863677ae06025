#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/WebSocketConnection.hpp"

namespace roridud {

// WebSocket client connections over Boost.Beast on one I/O thread of their own. "wss" is TLS through OpenSSL
// with peer verification, host-name (or IP address) verification and SNI; the peer must chain to the system
// trust store, or to `trustAnchorsFile` when one is given (tests with a CA made on the fly). Redirections of
// the upgrade are reported, never followed.
// Threading: makeConnection() from any thread; each connection's state lives on the connector's I/O thread.
class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  struct Options {
    // PEM certificates that replace the system trust store.
    std::optional<std::string> trustAnchorsFile;
  };

  BeastWebSocketConnector();
  explicit BeastWebSocketConnector(Options options);
  // Stops the I/O thread; connections still open are dropped without further calls to their listeners.
  ~BeastWebSocketConnector() override;

  [[nodiscard]] std::shared_ptr<WebSocketConnection> makeConnection(
      WebSocketRequest request, std::shared_ptr<WebSocketListener> listener) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
