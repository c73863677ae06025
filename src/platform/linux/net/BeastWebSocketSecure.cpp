// The TLS ("wss") byte stream under the Beast WebSocket connection: the only unit that compiles Beast's TLS
// stream (handshake, reads, writes, the close_notify of its teardown).

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/linux/net/BeastTransport.hpp"
#include "platform/linux/net/BeastWebSocketByteStream.hpp"

namespace roridud {

namespace {

class TlsWebSocketByteStream final : public BeastWebSocketByteStreamOver<boost::beast::ssl_stream<BudgetedTcpStream>> {
 public:
  TlsWebSocketByteStream(boost::asio::io_context& io, boost::asio::ssl::context& context)
      : BeastWebSocketByteStreamOver(io, context) {}

  BudgetedTcpStream& tcp() noexcept override { return stream_.next_layer(); }

 protected:
  bool secure(const std::string& host, Handler handler) override {
    if (!BeastTransport::prepareTlsClient(stream_.native_handle(), host)) return false;
    stream_.async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
    return true;
  }
};

}  // namespace

std::unique_ptr<BeastWebSocketByteStream> makeTlsWebSocketByteStream(boost::asio::io_context& io,
                                                                     boost::asio::ssl::context& context) {
  return std::make_unique<TlsWebSocketByteStream>(io, context);
}

}  // namespace roridud
