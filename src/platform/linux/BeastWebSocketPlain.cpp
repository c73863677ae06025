// The plain ("ws") instantiation of the Beast WebSocket connection, in a unit of its own to keep the build's
// longest compilation short.

#include "platform/linux/BeastWebSocketSession.hpp"

namespace roridud {

std::shared_ptr<WebSocketConnection> makePlainBeastWebSocket(boost::asio::io_context& io,
                                                             std::optional<NetworkEndpoint> endpoint,
                                                             WebSocketRequest request,
                                                             std::shared_ptr<WebSocketListener> listener,
                                                             Executor& replyOn, const CancellationToken& owner,
                                                             const CancellationToken& connector) {
  auto session = std::make_shared<BeastWebSocketSession<PlainWebSocket>>(
      io, nullptr, std::move(endpoint), std::move(request), std::move(listener), replyOn);
  session->watch(owner, connector);
  return session;
}

}  // namespace roridud
