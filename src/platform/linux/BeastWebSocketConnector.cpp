#include "platform/linux/BeastWebSocketConnector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <thread>
#include <variant>

#include "platform/linux/NetworkEndpoint.hpp"

namespace roridud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;
using SecureSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Threading: the public members, from any thread, post to the connector's I/O thread; all state lives there.
class BeastConnection final : public WebSocketConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(asio::io_context& io, ssl::context& tls, WebSocketRequest request,
                  std::shared_ptr<WebSocketListener> listener)
      : io_(io), tls_(tls), request_(std::move(request)), listener_(std::move(listener)), resolver_(io) {}

  void start() override {
    asio::post(io_, [self = shared_from_this()] { self->begin(); });
  }

  void sendText(std::string text, SendCompletion completion) override {
    enqueue(Outgoing{Outgoing::Kind::text, toBytes(text), 0, std::move(completion)});
  }
  void sendBinary(Bytes data, SendCompletion completion) override {
    enqueue(Outgoing{Outgoing::Kind::binary, std::move(data), 0, std::move(completion)});
  }
  void sendPing() override { enqueue(Outgoing{Outgoing::Kind::ping, {}, 0, {}}); }

  void close(std::uint16_t code) override {
    asio::post(io_, [self = shared_from_this(), code] {
      if (self->finished_) return;
      self->finished_ = true;
      if (!self->open_) {
        self->shutdown();
        return;
      }
      self->outgoing_.push_back(Outgoing{Outgoing::Kind::close, {}, code, {}});
      self->writeNext();
    });
  }

  void cancel() override {
    asio::post(io_, [self = shared_from_this()] {
      self->finished_ = true;
      self->shutdown();
    });
  }

 private:
  struct Outgoing {
    enum class Kind { text, binary, ping, close } kind;
    Bytes data;
    std::uint16_t code;
    SendCompletion completion;
  };

  template <class F>
  void withSocket(F&& f) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainSocket>>(&socket_)) {
      if (*plain) f(**plain);
    } else if (auto* secure = std::get_if<std::unique_ptr<SecureSocket>>(&socket_)) {
      if (*secure) f(**secure);
    }
  }

  void report(const std::function<void(WebSocketListener&)>& call) {
    if (!finished_) call(*listener_);
  }

  void failWith(const std::string& description) {
    if (finished_) return;
    finished_ = true;
    listener_->webSocketDidFail(description);
    shutdown();
  }

  void shutdown() {
    resolver_.cancel();
    withSocket([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    for (auto& pending : outgoing_) {
      if (pending.completion) pending.completion(std::string("连接已关闭"));
    }
    outgoing_.clear();
  }

  void begin() {
    if (finished_) return;
    auto endpoint = NetworkEndpoint::parse(request_.url, "wss", "ws");
    if (!endpoint) {
      failWith("无效的 WebSocket 地址");
      return;
    }
    endpoint_ = *endpoint;
    if (endpoint_.secure) {
      socket_ = std::make_unique<SecureSocket>(io_, tls_);
    } else {
      socket_ = std::make_unique<PlainSocket>(io_);
    }
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->failWith(ec.message());
                              self->connect(results);
                            });
  }

  void connect(const tcp::resolver::results_type& results) {
    if (finished_) return;
    withSocket([&](auto& ws) {
      auto& layer = beast::get_lowest_layer(ws);
      layer.expires_after(request_.handshakeTimeout);
      layer.async_connect(results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return self->failWith(ec.message());
        // Audio frames are small and latency-bound: no Nagle delay behind the peer's delayed acknowledgements.
        self->withSocket([](auto& ws) {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
        });
        self->secureIfNeeded();
      });
    });
  }

  void secureIfNeeded() {
    if (finished_) return;
    auto* secure = std::get_if<std::unique_ptr<SecureSocket>>(&socket_);
    if (secure == nullptr) {
      upgrade();
      return;
    }
    SSL* handle = (*secure)->next_layer().native_handle();
    const bool literal = isIPAddress(endpoint_.host);
    // SNI names a DNS host only; the certificate must match the host name, or the IP address for a literal.
    if (!literal && SSL_set_tlsext_host_name(handle, endpoint_.host.c_str()) != 1) {
      return failWith("TLS SNI 设置失败");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0);
    if (set != 1) return failWith("TLS 主机名校验设置失败");
    (*secure)->next_layer().set_verify_mode(ssl::verify_peer);
    (*secure)->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->failWith(ec.message());
      self->upgrade();
    });
  }

  void upgrade() {
    if (finished_) return;
    withSocket([&](auto& ws) {
      ws.read_message_max(request_.maximumMessageBytes);
      ws.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      ws.async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                         [self = shared_from_this()](beast::error_code ec) { self->upgraded(ec); });
    });
  }

  void upgraded(beast::error_code ec) {
    if (finished_) return;
    if (ec) {
      const unsigned status = response_.result_int();
      if (status >= 300 && status < 400) {
        finished_ = true;
        listener_->webSocketWasRedirected();
        shutdown();
        return;
      }
      return failWith(ec.message());
    }
    withSocket([](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = std::chrono::seconds(5);
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws.set_option(timeouts);
    });
    open_ = true;
    listener_->webSocketDidOpen();
    readNext();
    writeNext();
  }

  void readNext() {
    if (finished_) return;
    withSocket([&](auto& ws) {
      ws.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->didRead(ec); });
    });
  }

  void didRead(beast::error_code ec) {
    if (finished_) return;
    if (ec == websocket::error::closed) {
      std::uint16_t code = 1005;
      std::string reason;
      withSocket([&](auto& ws) {
        code = static_cast<std::uint16_t>(ws.reason().code);
        reason = std::string(ws.reason().reason.c_str());
      });
      finished_ = true;
      listener_->webSocketDidClose(code, reason);
      shutdown();
      return;
    }
    if (ec) return failWith(ec.message());
    bool text = true;
    withSocket([&](auto& ws) { text = ws.got_text(); });
    const auto data = buffer_.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    if (text) {
      listener_->webSocketDidReceiveText(std::string(reinterpret_cast<const char*>(bytes), data.size()));
    } else {
      listener_->webSocketDidReceiveBinary(Bytes(bytes, bytes + data.size()));
    }
    buffer_.consume(buffer_.size());
    readNext();
  }

  void enqueue(Outgoing outgoing) {
    asio::post(io_, [self = shared_from_this(), outgoing = std::move(outgoing)]() mutable {
      if (self->finished_) {
        if (outgoing.completion) outgoing.completion(std::string("连接已关闭"));
        return;
      }
      self->outgoing_.push_back(std::move(outgoing));
      self->writeNext();
    });
  }

  // One write at a time, in call order; control frames wait their turn like messages.
  void writeNext() {
    if (!open_ || writing_ || outgoing_.empty()) return;
    writing_ = true;
    Outgoing& next = outgoing_.front();
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) { self->wrote(ec); };
    withSocket([&](auto& ws) {
      switch (next.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary:
          ws.text(next.kind == Outgoing::Kind::text);
          ws.async_write(asio::buffer(next.data), done);
          break;
        case Outgoing::Kind::ping: ws.async_ping({}, [done](beast::error_code ec) { done(ec); }); break;
        case Outgoing::Kind::close:
          ws.async_close(websocket::close_reason(next.code), [done](beast::error_code ec) { done(ec); });
          break;
      }
    });
  }

  void wrote(beast::error_code ec) {
    writing_ = false;
    if (outgoing_.empty()) return;
    Outgoing done = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (done.kind == Outgoing::Kind::close) {
      shutdown();
      return;
    }
    if (done.completion) done.completion(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
    if (ec) return failWith(ec.message());
    writeNext();
  }

  asio::io_context& io_;
  ssl::context& tls_;
  WebSocketRequest request_;
  std::shared_ptr<WebSocketListener> listener_;
  tcp::resolver resolver_;
  NetworkEndpoint endpoint_;
  std::variant<std::monostate, std::unique_ptr<PlainSocket>, std::unique_ptr<SecureSocket>> socket_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace

struct BeastWebSocketConnector::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::thread thread;
};

BeastWebSocketConnector::BeastWebSocketConnector() : BeastWebSocketConnector(Options{}) {}

BeastWebSocketConnector::BeastWebSocketConnector(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls.set_verify_mode(ssl::verify_peer);
  if (options.trustAnchorsFile) {
    impl_->tls.load_verify_file(*options.trustAnchorsFile);
  } else {
    impl_->tls.set_default_verify_paths();
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "roridud.ws-io");
    impl->io.run();
  });
}

BeastWebSocketConnector::~BeastWebSocketConnector() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::shared_ptr<WebSocketConnection> BeastWebSocketConnector::makeConnection(
    WebSocketRequest request, std::shared_ptr<WebSocketListener> listener) {
  return std::make_shared<BeastConnection>(impl_->io, impl_->tls, std::move(request), std::move(listener));
}

}  // namespace roridud
