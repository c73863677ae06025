#pragma once

// A stream layer under Beast's WebSocket stream that writes the "Authorization" field of the upgrade request
// itself. Beast builds the upgrade request in a field container of its own, which frees the token's bytes
// without wiping them, and Beast's TLS stream gathers a request's pieces into a buffer it keeps for the
// connection's whole life. So Beast writes the request without the field; this layer gathers what Beast writes,
// adds the field before the blank line that ends the head, writes it from memory it wipes, and lets everything
// after the request through untouched. Included by BeastWebSocketSession.cpp only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/SecretBytes.hpp"
#include "base/SecretString.hpp"

namespace roridud {

// Threading: the connection's I/O thread, as the stream it wraps.
template <class NextLayer>
class BeastAuthorizingUpgradeStream {
 public:
  // A reference when the layer below is owned elsewhere.
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit BeastAuthorizingUpgradeStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // The next request head written through this layer gets an "Authorization" field with this value (already
  // checked to hold no CR, LF or NUL).
  void authorizeNextRequest(std::shared_ptr<const SecretString> authorization) {
    authorization_ = std::move(authorization);
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    if (!authorization_) return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    const std::size_t taken = boost::asio::buffer_size(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const auto* bytes = static_cast<const char*>(boost::asio::const_buffer(*it).data());
      head_.insert(head_.end(), bytes, bytes + boost::asio::const_buffer(*it).size());
    }
    return boost::asio::async_compose<WriteHandler, void(boost::system::error_code, std::size_t)>(
        HeadWrite{this, taken}, handler, next_);
  }

 private:
  // Reports the bytes of one write call as taken: at once while the head is incomplete, else once the whole
  // head with the field went out.
  struct HeadWrite {
    BeastAuthorizingUpgradeStream* stream;
    std::size_t taken;
    enum class Step { start, gathered, written } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case Step::start:
          if (!stream->headComplete()) {
            step = Step::gathered;
            return boost::asio::post(stream->get_executor(), std::move(self));
          }
          step = Step::written;
          stream->addAuthorization();
          return boost::asio::async_write(stream->next_, boost::asio::buffer(stream->head_.data(), stream->head_.size()),
                                          std::move(self));
        case Step::gathered:
          return self.complete(ec, taken);
        case Step::written:
          stream->forgetHead();
          return self.complete(ec, ec ? 0 : taken);
      }
    }
  };

  [[nodiscard]] bool headComplete() const {
    constexpr std::string_view end = "\r\n\r\n";
    return head_.size() >= end.size() && std::string_view(head_.data() + head_.size() - end.size(), end.size()) == end;
  }

  // Before the blank line that ends the head; room is made first, so nothing is copied twice.
  void addAuthorization() {
    constexpr std::string_view name = "Authorization: ";
    constexpr std::string_view lineEnd = "\r\n";
    const std::string_view value = authorization_->view();
    head_.reserve(head_.size() + name.size() + value.size() + lineEnd.size());
    auto at = head_.size() - lineEnd.size();
    for (const std::string_view piece : {name, value, lineEnd}) {
      head_.insert(head_.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
      at += piece.size();
    }
  }

  void forgetHead() {
    authorization_.reset();
    std::vector<char, WipingAllocator<char>>().swap(head_);  // the buffer is wiped as it is handed back
  }

  NextLayer next_;
  std::shared_ptr<const SecretString> authorization_;
  // The request head as Beast wrote it, then with the field: wiped when freed.
  std::vector<char, WipingAllocator<char>> head_;
};

// How Beast's WebSocket stream closes the connection: through the wrapped stream.
template <class NextLayer>
void teardown(boost::beast::role_type role, BeastAuthorizingUpgradeStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, BeastAuthorizingUpgradeStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace roridud
