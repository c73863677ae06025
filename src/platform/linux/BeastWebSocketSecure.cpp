// The set-up half (connecting, TLS, upgrade) of the TLS ("wss") Beast WebSocket connection, in a unit of its own
// to keep the build's longest compilation short; the traffic half is in BeastWebSocketSecureTraffic.cpp.

#include "platform/linux/BeastWebSocketSession.hpp"

namespace roridud {

// Compiled in BeastWebSocketSecureTraffic.cpp.
extern template void BeastWebSocketSession<SecureWebSocket>::readNext();
extern template void BeastWebSocketSession<SecureWebSocket>::didRead(boost::beast::error_code);
extern template void BeastWebSocketSession<SecureWebSocket>::writeNext();
extern template void BeastWebSocketSession<SecureWebSocket>::wrote(boost::beast::error_code);

std::shared_ptr<WebSocketConnection> makeSecureBeastWebSocket(boost::asio::io_context& io,
                                                              std::shared_ptr<LazyTlsClientContext> tls,
                                                              NetworkEndpoint endpoint, WebSocketRequest request,
                                                              std::shared_ptr<WebSocketListener> listener,
                                                              Executor& replyOn, const CancellationToken& owner,
                                                              const CancellationToken& connector) {
  auto session = std::make_shared<BeastWebSocketSession<SecureWebSocket>>(
      io, std::move(tls), std::move(endpoint), std::move(request), std::move(listener), replyOn);
  session->watch(owner, connector);
  return session;
}

}  // namespace roridud
