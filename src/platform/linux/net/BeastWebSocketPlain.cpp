// The plain ("ws") byte stream under the Beast WebSocket connection: the only unit that compiles the TCP stream's
// reads, writes and teardown for it.

#include <boost/asio/post.hpp>

#include "platform/linux/net/BeastWebSocketByteStream.hpp"

namespace roridud {

namespace {

class PlainWebSocketByteStream final : public BeastWebSocketByteStreamOver<BudgetedTcpStream> {
 public:
  explicit PlainWebSocketByteStream(boost::asio::io_context& io) : BeastWebSocketByteStreamOver(io) {}

  BudgetedTcpStream& tcp() noexcept override { return stream_; }

 protected:
  bool secure(const std::string&, Handler handler) override {
    boost::asio::post(stream_.get_executor(),
                      [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
    return true;
  }
};

}  // namespace

std::unique_ptr<BeastWebSocketByteStream> makePlainWebSocketByteStream(boost::asio::io_context& io) {
  return std::make_unique<PlainWebSocketByteStream>(io);
}

}  // namespace roridud
