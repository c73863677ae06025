#pragma once

// The byte stream under the Beast WebSocket connection: plain TCP, or TLS over TCP, behind one type. Beast's
// WebSocket templates are the build's longest compilation, and over this type they are instantiated once instead
// of once per stream. Connecting stays on the TCP stream and the handshake on the TLS stream; the upgrade and
// everything after it go through here. Included by the WebSocket connection's own translation units only.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace roridud {

// Counts what a connection reads until it is open. Beast reads the server's whole answer to the upgrade into a
// buffer of its own, with no bound on a refusal's body, its chunk extensions or its trailers; past the budget
// the connection is dropped instead.
// Threading: touched only on the connection's I/O thread (it is the socket's rate policy).
class WebSocketUpgradeReadBudget {
 public:
  static constexpr std::size_t budgetBytes = 262'144;

  // Called once when the budget is exceeded; cleared when the connection opened.
  std::function<void()> onExceeded;

 private:
  friend class boost::beast::rate_policy_access;

  std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  std::size_t available_write_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  void transfer_read_bytes(std::size_t n) {
    if (!onExceeded) return;
    readBytes_ += n;
    if (readBytes_ > budgetBytes) std::exchange(onExceeded, nullptr)();
  }
  void transfer_write_bytes(std::size_t) noexcept {}
  void on_timer() noexcept {}

  std::size_t readBytes_ = 0;
};

using BudgetedTcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, WebSocketUpgradeReadBudget>;

// The non-empty pieces of a buffer sequence, copied so that they cross a virtual call. A sequence of more pieces
// is read or written in part, as a read_some or write_some may be; Beast's own sequences have a few.
template <class Buffer>
class BeastBufferPieces {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  static constexpr std::size_t capacity = 16;

  template <class Sequence>
  explicit BeastBufferPieces(const Sequence& sequence) {
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count_ < capacity; ++it) {
      const Buffer piece(*it);
      if (piece.size() != 0) pieces_[count_++] = piece;
    }
  }

  const_iterator begin() const noexcept { return pieces_.data(); }
  const_iterator end() const noexcept { return pieces_.data() + count_; }

 private:
  std::array<Buffer, capacity> pieces_{};
  std::size_t count_ = 0;
};

// Threading: the connection's I/O thread.
class BeastWebSocketByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The erased handlers carry the stream's executor: this Boost's executor of an erased handler cannot be asked
  // never to block, which Beast's teardown does. Every handler here runs on the connection's I/O thread, whose
  // executor this is.
  using TransferHandler =
      boost::asio::executor_binder<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>,
                                   executor_type>;
  using Handler =
      boost::asio::executor_binder<boost::asio::any_completion_handler<void(boost::system::error_code)>, executor_type>;

  virtual ~BeastWebSocketByteStream() = default;

  // The TCP stream at the bottom: connecting, its timeout, the upgrade's read budget, closing.
  virtual BudgetedTcpStream& tcp() noexcept = 0;

  // Readies the connected stream for the upgrade: the TLS handshake, with SNI and the certificate checked
  // against `host`; nothing (a posted completion) for plain TCP. False, with `handler` dropped uncalled, when
  // OpenSSL refused the host check's settings: the connection must then not go on.
  template <class SecureHandler>
  [[nodiscard]] bool asyncSecure(const std::string& host, SecureHandler&& handler) {
    return secure(host, Handler(boost::asio::executor_arg, get_executor(), std::forward<SecureHandler>(handler)));
  }

  executor_type get_executor() noexcept { return tcp().get_executor(); }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto&& erased, const BeastBufferPieces<boost::asio::mutable_buffer>& pieces) {
          readSome(pieces,
                   TransferHandler(boost::asio::executor_arg, get_executor(), std::forward<decltype(erased)>(erased)));
        },
        handler, BeastBufferPieces<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto&& erased, const BeastBufferPieces<boost::asio::const_buffer>& pieces) {
          writeSome(pieces,
                    TransferHandler(boost::asio::executor_arg, get_executor(), std::forward<decltype(erased)>(erased)));
        },
        handler, BeastBufferPieces<boost::asio::const_buffer>(buffers));
  }

  // How Beast's WebSocket stream closes the connection: a timeout or a cancelled close drops the socket, a close
  // handshake tears the stream down as the concrete stream does (a TLS stream sends its close_notify first).
  friend void beast_close_socket(BeastWebSocketByteStream& stream) {
    using boost::beast::beast_close_socket;
    beast_close_socket(stream.tcp());
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BeastWebSocketByteStream& stream,
                             TeardownHandler&& handler) {
    boost::asio::async_initiate<TeardownHandler, void(boost::system::error_code)>(
        [&stream, role](auto&& erased) {
          stream.teardown(
              role, Handler(boost::asio::executor_arg, stream.get_executor(), std::forward<decltype(erased)>(erased)));
        },
        handler);
  }

 protected:
  virtual void readSome(const BeastBufferPieces<boost::asio::mutable_buffer>& buffers, TransferHandler handler) = 0;
  virtual void writeSome(const BeastBufferPieces<boost::asio::const_buffer>& buffers, TransferHandler handler) = 0;
  virtual void teardown(boost::beast::role_type role, Handler handler) = 0;
  [[nodiscard]] virtual bool secure(const std::string& host, Handler handler) = 0;
};

// A concrete stream's reads, writes and teardown, passed on as they are. Instantiated by that stream's unit only.
template <class Stream>
class BeastWebSocketByteStreamOver : public BeastWebSocketByteStream {
 protected:
  template <class... Args>
  explicit BeastWebSocketByteStreamOver(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  void readSome(const BeastBufferPieces<boost::asio::mutable_buffer>& buffers, TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void writeSome(const BeastBufferPieces<boost::asio::const_buffer>& buffers, TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(boost::beast::role_type role, Handler handler) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

  Stream stream_;
};

// Defined in BeastWebSocketPlain.cpp and BeastWebSocketSecure.cpp, the only units that compile the operations of
// the concrete streams.
std::unique_ptr<BeastWebSocketByteStream> makePlainWebSocketByteStream(boost::asio::io_context& io);
std::unique_ptr<BeastWebSocketByteStream> makeTlsWebSocketByteStream(boost::asio::io_context& io,
                                                                     boost::asio::ssl::context& context);

}  // namespace roridud
