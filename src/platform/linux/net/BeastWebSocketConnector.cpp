/*
 * Turns a request into a plain or a TLS WebSocket connection, chosen by the scheme of its URL.
 * Connections made here share one I/O thread, one lazily loaded TLS context and one lifetime
 * token, which the destructor cancels to silence them together.
 */
#include "platform/linux/net/BeastWebSocketConnector.hpp"

#include <boost/asio/ssl/context.hpp>

#include "platform/linux/net/BeastTransport.hpp"
#include "platform/linux/net/BeastWebSocketMakers.hpp"
#include "platform/linux/net/NetworkEndpoint.hpp"
#include "platform/linux/net/NetworkIOThread.hpp"

namespace roridud {

struct BeastWebSocketConnector::Impl {
  std::shared_ptr<NetworkIOThread> io;
  std::shared_ptr<LazyTlsClientContext> tls;
  // Cancelled by the destructor: every connection still open is dropped and silenced.
  CancellationSource lifetime;
};

BeastWebSocketConnector::BeastWebSocketConnector() : BeastWebSocketConnector(Options{}) {}

BeastWebSocketConnector::BeastWebSocketConnector(Options options)
    : BeastWebSocketConnector(std::move(options), std::make_shared<NetworkIOThread>()) {}

BeastWebSocketConnector::BeastWebSocketConnector(Options options, std::shared_ptr<NetworkIOThread> io)
    : impl_(std::make_unique<Impl>()) {
  impl_->io = std::move(io);
  // Fetches the holder only; the trust anchors are loaded when a TLS connection first asks for the
  // context.
  impl_->tls = BeastTransport::tlsClientContext(options.trust);
}

// Cancelling comes before impl_ is destroyed, while the I/O thread that the cancellation handlers
// post to is still held here.
BeastWebSocketConnector::~BeastWebSocketConnector() { impl_->lifetime.cancel(); }

std::shared_ptr<WebSocketConnection> BeastWebSocketConnector::makeConnection(
    WebSocketRequest request, std::shared_ptr<WebSocketListener> listener, Executor& replyOn,
    CancellationToken cancellation) {
  auto endpoint = NetworkEndpoint::parse(request.url, "wss", "ws");
  auto& io = impl_->io->context();
  if (endpoint && endpoint->secure) {
    return makeSecureBeastWebSocket(io, impl_->tls, std::move(*endpoint), std::move(request), std::move(listener),
                                    replyOn, cancellation, impl_->lifetime.token());
  }
  // A URL that did not parse also comes this way, as an empty endpoint, so the caller still gets a
  // connection and hears of the failure through its listener after start().
  return makePlainBeastWebSocket(io, std::move(endpoint), std::move(request), std::move(listener), replyOn,
                                 cancellation, impl_->lifetime.token());
}

}  // namespace roridud
