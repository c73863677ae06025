// The traffic half (reading, writing) of the TLS Beast WebSocket connection, compiled apart from its set-up half
// in BeastWebSocketSecure.cpp: Beast's WebSocket operations over TLS are the build's longest compilation.

#include "platform/linux/BeastWebSocketSession.hpp"

namespace roridud {

template void BeastWebSocketSession<SecureWebSocket>::readNext();
template void BeastWebSocketSession<SecureWebSocket>::didRead(boost::beast::error_code);
template void BeastWebSocketSession<SecureWebSocket>::writeNext();
template void BeastWebSocketSession<SecureWebSocket>::wrote(boost::beast::error_code);

}  // namespace roridud
