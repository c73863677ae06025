// One client WebSocket connection over Boost.Beast, over the byte stream that hides whether it is plain TCP or
// TLS: Beast's WebSocket templates, the build's longest compilation, are instantiated here and nowhere else.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "platform/WebSocketConnection.hpp"
#include "platform/linux/net/BeastAuthorizingUpgradeStream.hpp"
#include "platform/linux/net/BeastTransport.hpp"
#include "platform/linux/net/BeastWebSocketByteStream.hpp"
#include "platform/linux/net/BeastWebSocketMakers.hpp"
#include "platform/linux/net/NetworkEndpoint.hpp"

namespace roridud {

namespace {

// Whether a connection may still reach its owner. Closed by close(), cancel(), the owner's cancellation token or
// the connector's destruction, from any thread. Every reply is posted, and every reply job runs, under the lock:
// once the closing returned nothing more is posted to the owner's executor and no job already posted calls the
// listener. Recursive, because the owner closes from inside a listener call.
// Threading: any thread, under `mutex`.
struct WebSocketReplyGate {
  std::recursive_mutex mutex;
  bool closed = false;

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
};

// Threading: the public members may be called from any thread and hop to the I/O thread; everything else runs
// on the I/O thread. Listener calls and send completions run on the owner's executor (`replyOn`).
class BeastWebSocketSession final : public WebSocketConnection,
                                    public std::enable_shared_from_this<BeastWebSocketSession> {
 public:
  // A connection given a TLS context is a TLS ("wss") connection.
  BeastWebSocketSession(boost::asio::io_context& io, std::shared_ptr<LazyTlsClientContext> tls,
                        std::optional<NetworkEndpoint> endpoint, WebSocketRequest request,
                        std::shared_ptr<WebSocketListener> listener, Executor& replyOn)
      : io_(io),
        tls_(std::move(tls)),
        endpoint_(std::move(endpoint)),
        request_(std::move(request)),
        listener_(std::move(listener)),
        replyOn_(replyOn),
        resolver_(io) {}

  // Before start(), on the calling thread.
  void watch(const CancellationToken& owner, const CancellationToken& connector) {
    auto stop = [gate = gate_, weak = weak_from_this(), &io = io_] {
      gate->close();
      boost::asio::post(io, [weak] {
        if (auto self = weak.lock()) self->finishSilently();
      });
    };
    ownerCancellation_ = owner.onCancel(stop);
    connectorLifetime_ = connector.onCancel(stop);
  }

  void start() override {
    onIO([](BeastWebSocketSession& self) { self.begin(); });
  }

  void sendText(std::string text, SendCompletion completion) override {
    enqueue(Outgoing{Outgoing::Kind::text, toBytes(text), 0, std::move(completion)});
  }
  void sendBinary(Bytes data, SendCompletion completion) override {
    enqueue(Outgoing{Outgoing::Kind::binary, std::move(data), 0, std::move(completion)});
  }
  void sendPing() override { enqueue(Outgoing{Outgoing::Kind::ping, {}, 0, {}}); }

  void close(std::uint16_t code) override {
    gate_->close();
    onIO([code](BeastWebSocketSession& self) {
      if (self.finished_) return;
      self.finished_ = true;
      if (!self.open_) return self.shutdown();
      self.outgoing_.push_back(Outgoing{Outgoing::Kind::close, {}, code, {}});
      self.writeNext();
    });
  }

  void cancel() override {
    gate_->close();
    onIO([](BeastWebSocketSession& self) { self.finishSilently(); });
  }

 private:
  struct Outgoing {
    enum class Kind { text, binary, ping, close } kind;
    Bytes data;
    std::uint16_t code;
    SendCompletion completion;
  };

  // Runs `f` on the I/O thread, guarded.
  template <class F>
  void onIO(F f) {
    boost::asio::post(io_,
                      [self = shared_from_this(), f = std::move(f)]() mutable { self->runGuarded([&] { f(*self); }); });
  }

  // Runs `f`, turning any exception into a failure of the connection: nothing may escape onto the I/O thread.
  template <class F>
  void runGuarded(F&& f) {
    try {
      f();
    } catch (const std::exception& error) {
      failWith(std::string("WebSocket 内部错误：") + error.what());
    } catch (...) {
      failWith("WebSocket 内部错误");
    }
  }

  // A completion handler that keeps the connection alive and runs guarded. The return type keeps the handler
  // as picky as `f`, for the overloads of Asio that probe their handler.
  template <class F>
  auto guarded(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable
           -> decltype(f(std::declval<BeastWebSocketSession&>(), std::forward<decltype(args)>(args)...), void()) {
      self->runGuarded([&] { f(*self, std::forward<decltype(args)>(args)...); });
    };
  }

  // Posts a listener call to the owner's executor, unless the owner is no longer listening.
  template <class F>
  void reply(F f) {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return;
    replyOn_.post([gate = gate_, listener = listener_, f = std::move(f)]() mutable {
      std::lock_guard lock(gate->mutex);
      if (gate->closed) return;
      try {
        f(*listener);
      } catch (...) {
        // A listener's failure is its own; the connection goes on.
      }
    });
  }

  void complete(SendCompletion completion, std::optional<std::string> error) {
    if (!completion) return;
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return;
    replyOn_.post([gate = gate_, completion = std::move(completion), error = std::move(error)]() mutable {
      std::lock_guard lock(gate->mutex);
      if (!gate->closed) completion(std::move(error));
    });
  }

  void finishSilently() {
    finished_ = true;
    shutdown();
  }

  void failWith(const std::string& description) {
    if (finished_) return;
    finished_ = true;
    reply([description](WebSocketListener& listener) { listener.webSocketDidFail(description); });
    shutdown();
  }

  void shutdown() {
    resolver_.cancel();
    if (stream_) {
      boost::beast::error_code ignored;
      auto& lowest = stream_->tcp().socket();
      lowest.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      lowest.close(ignored);
    }
    for (auto& pending : outgoing_) complete(std::move(pending.completion), std::string("连接已关闭"));
    outgoing_.clear();
  }

  void begin() {
    if (finished_) return;
    if (!endpoint_) return failWith("无效的 WebSocket 地址");
    for (const auto& [name, value] : request_.headers) {
      if (name.empty() || !BeastTransport::isSafeHeaderValue(name) || !BeastTransport::isSafeHeaderValue(value)) {
        return failWith("WebSocket 请求头包含无效字符");
      }
    }
    if (request_.authorization && !BeastTransport::isSafeHeaderValue(request_.authorization->view())) {
      return failWith("WebSocket 请求头包含无效字符");
    }
    if (tls_) {
      std::shared_ptr<boost::asio::ssl::context> context;
      try {
        context = tls_->context();
      } catch (...) {
        return failWith("TLS 信任锚无法加载");
      }
      stream_ = makeTlsWebSocketByteStream(io_, *context);
    } else {
      stream_ = makePlainWebSocketByteStream(io_);
    }
    socket_.emplace(*stream_);
    stream_->tcp().rate_policy().onExceeded = [weak = weak_from_this(), &io = io_] {
      // Inside a read's completion: the connection is dropped by a job of its own.
      boost::asio::post(io, [weak] {
        if (auto self = weak.lock()) self->failWith("网关 WebSocket 升级响应过大");
      });
    };
    resolver_.async_resolve(endpoint_->host, endpoint_->port,
                            guarded([](BeastWebSocketSession& self, boost::beast::error_code ec,
                                       const boost::asio::ip::tcp::resolver::results_type& results) {
                              if (self.finished_) return;
                              if (ec) return self.failWith(ec.message());
                              self.connect(results);
                            }));
  }

  void connect(const boost::asio::ip::tcp::resolver::results_type& results) {
    const auto endpoints = BeastTransport::permittedEndpoints(results, tls_ != nullptr);
    if (endpoints.empty()) return failWith("明文 WebSocket 只连接本机回环地址");
    auto& layer = stream_->tcp();
    layer.expires_after(request_.handshakeTimeout);
    layer.async_connect(endpoints, guarded([](BeastWebSocketSession& self, boost::beast::error_code ec,
                                              const boost::asio::ip::tcp::endpoint&) {
                          if (self.finished_) return;
                          if (ec) return self.failWith(ec.message());
                          // Audio frames are small and latency-bound: no Nagle delay behind delayed acknowledgements.
                          boost::beast::error_code ignored;
                          self.stream_->tcp().socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                          self.secure();
                        }));
  }

  void secure() {
    const bool started =
        stream_->asyncSecure(endpoint_->host, guarded([](BeastWebSocketSession& self, boost::beast::error_code ec) {
                               if (self.finished_) return;
                               if (ec) return self.failWith(ec.message());
                               self.upgrade();
                             }));
    if (!started) failWith("TLS 主机名校验设置失败");
  }

  void upgrade() {
    namespace websocket = boost::beast::websocket;
    socket_->read_message_max(request_.maximumMessageBytes);
    socket_->set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // The token never enters Beast's request: the layer below adds it from wiped memory.
    if (request_.authorization) socket_->next_layer().authorizeNextRequest(request_.authorization);
    socket_->async_handshake(
        response_, endpoint_->hostHeader, endpoint_->target,
        guarded([](BeastWebSocketSession& self, boost::beast::error_code ec) { self.upgraded(ec); }));
  }

  void upgraded(boost::beast::error_code ec) {
    namespace websocket = boost::beast::websocket;
    if (finished_) return;
    if (ec) {
      const unsigned status = response_.result_int();
      if (status >= 300 && status < 400) {
        finished_ = true;
        reply([](WebSocketListener& listener) { listener.webSocketWasRedirected(); });
        return shutdown();
      }
      return failWith(ec.message());
    }
    stream_->tcp().expires_never();
    stream_->tcp().rate_policy().onExceeded = nullptr;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket_->set_option(timeouts);
    open_ = true;
    reply([](WebSocketListener& listener) { listener.webSocketDidOpen(); });
    readNext();
    writeNext();
  }

  void readNext() {
    if (finished_) return;
    socket_->async_read(buffer_, guarded([](BeastWebSocketSession& self, boost::beast::error_code ec, std::size_t) {
                          self.didRead(ec);
                        }));
  }

  void didRead(boost::beast::error_code ec) {
    if (finished_) return;
    if (ec == boost::beast::websocket::error::closed) {
      const auto& reason = socket_->reason();
      // A close frame without a status code carries none; the listener hears 1005 ("no status received").
      const std::uint16_t code = reason.code == 0 ? 1005 : static_cast<std::uint16_t>(reason.code);
      std::string text(reason.reason.c_str());
      finished_ = true;
      reply([code, text = std::move(text)](WebSocketListener& listener) { listener.webSocketDidClose(code, text); });
      return shutdown();
    }
    if (ec) return failWith(ec.message());
    const auto data = buffer_.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    if (socket_->got_text()) {
      reply([text = std::string(reinterpret_cast<const char*>(bytes), data.size())](
                WebSocketListener& listener) mutable { listener.webSocketDidReceiveText(std::move(text)); });
    } else {
      reply([data = Bytes(bytes, bytes + data.size())](WebSocketListener& listener) mutable {
        listener.webSocketDidReceiveBinary(std::move(data));
      });
    }
    buffer_.consume(buffer_.size());
    readNext();
  }

  void enqueue(Outgoing outgoing) {
    onIO([outgoing = std::move(outgoing)](BeastWebSocketSession& self) mutable {
      if (self.finished_) return self.complete(std::move(outgoing.completion), std::string("连接已关闭"));
      self.outgoing_.push_back(std::move(outgoing));
      self.writeNext();
    });
  }

  // One write at a time, in call order; control frames wait their turn like messages.
  void writeNext() {
    if (!open_ || writing_ || outgoing_.empty()) return;
    writing_ = true;
    Outgoing& next = outgoing_.front();
    auto done =
        guarded([](BeastWebSocketSession& self, boost::beast::error_code ec, std::size_t = 0) { self.wrote(ec); });
    switch (next.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary:
        socket_->text(next.kind == Outgoing::Kind::text);
        socket_->async_write(boost::asio::buffer(next.data), std::move(done));
        break;
      case Outgoing::Kind::ping:
        socket_->async_ping({}, [done = std::move(done)](boost::beast::error_code ec) mutable { done(ec); });
        break;
      case Outgoing::Kind::close:
        socket_->async_close(boost::beast::websocket::close_reason(next.code),
                             [done = std::move(done)](boost::beast::error_code ec) mutable { done(ec); });
        break;
    }
  }

  void wrote(boost::beast::error_code ec) {
    writing_ = false;
    if (outgoing_.empty()) return;
    Outgoing done = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (done.kind == Outgoing::Kind::close) return shutdown();
    complete(std::move(done.completion), ec ? std::optional<std::string>(ec.message()) : std::nullopt);
    if (ec) return failWith(ec.message());
    writeNext();
  }

  boost::asio::io_context& io_;
  // Declared before the socket, so that the socket goes first.
  std::shared_ptr<LazyTlsClientContext> tls_;
  std::optional<NetworkEndpoint> endpoint_;
  WebSocketRequest request_;
  std::shared_ptr<WebSocketListener> listener_;
  Executor& replyOn_;
  std::shared_ptr<WebSocketReplyGate> gate_ = std::make_shared<WebSocketReplyGate>();
  boost::asio::ip::tcp::resolver resolver_;
  // Declared before the WebSocket stream over it, so that it goes last.
  std::unique_ptr<BeastWebSocketByteStream> stream_;
  std::optional<boost::beast::websocket::stream<BeastAuthorizingUpgradeStream<BeastWebSocketByteStream&>>> socket_;
  boost::beast::websocket::response_type response_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool finished_ = false;
  // Last: deregistering waits for a cancellation handler still running, which touches the gate only.
  CancellationRegistration ownerCancellation_;
  CancellationRegistration connectorLifetime_;
};

}  // namespace

std::shared_ptr<WebSocketConnection> makePlainBeastWebSocket(boost::asio::io_context& io,
                                                             std::optional<NetworkEndpoint> endpoint,
                                                             WebSocketRequest request,
                                                             std::shared_ptr<WebSocketListener> listener,
                                                             Executor& replyOn, const CancellationToken& owner,
                                                             const CancellationToken& connector) {
  auto session = std::make_shared<BeastWebSocketSession>(io, nullptr, std::move(endpoint), std::move(request),
                                                         std::move(listener), replyOn);
  session->watch(owner, connector);
  return session;
}

std::shared_ptr<WebSocketConnection> makeSecureBeastWebSocket(boost::asio::io_context& io,
                                                              std::shared_ptr<LazyTlsClientContext> tls,
                                                              NetworkEndpoint endpoint, WebSocketRequest request,
                                                              std::shared_ptr<WebSocketListener> listener,
                                                              Executor& replyOn, const CancellationToken& owner,
                                                              const CancellationToken& connector) {
  auto session = std::make_shared<BeastWebSocketSession>(io, std::move(tls), std::move(endpoint), std::move(request),
                                                         std::move(listener), replyOn);
  session->watch(owner, connector);
  return session;
}

}  // namespace roridud
