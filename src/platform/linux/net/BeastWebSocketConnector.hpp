#pragma once

#include <memory>

#include "platform/WebSocketConnection.hpp"
#include "platform/linux/net/TlsTrust.hpp"

namespace roridud {

class NetworkIOThread;

// WebSocket client connections over Boost.Beast on the shared network I/O thread. "wss" is TLS through OpenSSL
// with peer verification, subjectAltName host-name (or IP address) verification and SNI; plain "ws" connects to
// loopback addresses only. Redirections of the upgrade are reported, never followed.
//
// Threading: makeConnection() and the destructor may be called from any thread except the I/O thread.
class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  struct Options {
    TlsTrust trust = TlsTrust::system();
  };

  // On an I/O thread of its own.
  BeastWebSocketConnector();
  explicit BeastWebSocketConnector(Options options);
  BeastWebSocketConnector(Options options, std::shared_ptr<NetworkIOThread> io);
  // Drops the connections still open; their owners hear nothing more once the destructor returned.
  ~BeastWebSocketConnector() override;

  [[nodiscard]] std::shared_ptr<WebSocketConnection> makeConnection(WebSocketRequest request,
                                                                    std::shared_ptr<WebSocketListener> listener,
                                                                    Executor& replyOn,
                                                                    CancellationToken cancellation) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
