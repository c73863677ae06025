#pragma once

// The plain and the TLS Beast WebSocket connection, defined in BeastWebSocketSession.cpp, so that the connector's
// unit never parses Beast's WebSocket templates; the connector picks one by scheme.

#include <memory>
#include <optional>

#include "base/async/CancellationToken.hpp"
#include "platform/WebSocketConnection.hpp"
#include "platform/linux/net/NetworkEndpoint.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace roridud {

class Executor;
class LazyTlsClientContext;

// `endpoint` is nothing for a URL that did not parse: the connection then fails as it starts.
std::shared_ptr<WebSocketConnection> makePlainBeastWebSocket(boost::asio::io_context& io,
                                                             std::optional<NetworkEndpoint> endpoint,
                                                             WebSocketRequest request,
                                                             std::shared_ptr<WebSocketListener> listener,
                                                             Executor& replyOn, const CancellationToken& owner,
                                                             const CancellationToken& connector);

std::shared_ptr<WebSocketConnection> makeSecureBeastWebSocket(boost::asio::io_context& io,
                                                              std::shared_ptr<LazyTlsClientContext> tls,
                                                              NetworkEndpoint endpoint, WebSocketRequest request,
                                                              std::shared_ptr<WebSocketListener> listener,
                                                              Executor& replyOn, const CancellationToken& owner,
                                                              const CancellationToken& connector);

}  // namespace roridud
