#include "platform/linux/net/BeastHttpClient.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "platform/linux/net/BeastTransport.hpp"
#include "platform/linux/net/NetworkEndpoint.hpp"
#include "platform/linux/net/NetworkIOThread.hpp"

namespace roridud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainHttpStream = beast::tcp_stream;
using SecureHttpStream = beast::ssl_stream<beast::tcp_stream>;
using ExchangeClock = std::chrono::steady_clock;

// What may wait in the read buffer while the body is read: one read's worth of body and one chunk header line
// with its extensions. A longer line (an endless extension, a trailer section that never ends) overflows it.
constexpr std::size_t httpBodyReadWindow = 65'536 + BeastHttpClient::maximumChunkExtensionBytes + 64;

// Reads a response into our own head and body. Beast's own field container keeps each field's length in 16 bits
// and throws from inside the read when a field is longer, which would take the I/O thread down; this parser
// keeps fields in plain strings and refuses what is out of bounds with an error instead.
// Threading: touched only on the client's I/O thread.
class HttpResponseReader final : public http::basic_parser<false> {
 public:
  HttpResponseHead head;
  // Body bytes parsed since the caller last took them.
  Bytes body;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { head.statusCode = code; }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (headDone_) {
      // Trailer fields are not reported; they are only counted against their bound.
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > BeastHttpClient::maximumTrailerBytes) ec = http::error::header_limit;
      return;
    }
    // Indexed by the lower-cased name, so that a head of many small fields costs linear time, not quadratic.
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto [entry, inserted] = fieldIndex_.try_emplace(std::move(key), head.headerFields.size());
    if (inserted) {
      head.headerFields.emplace_back(std::string(name), std::string(value));
    } else {
      head.headerFields[entry->second].second.append(", ").append(value.data(), value.size());
    }
  }

  void on_header_impl(beast::error_code&) override { headDone_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view piece, beast::error_code&) override {
    body.insert(body.end(), piece.begin(), piece.end());
    return piece.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > BeastHttpClient::maximumChunkExtensionBytes) ec = http::error::bad_chunk_extension;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code& ec) override {
    return on_body_impl(piece, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  bool headDone_ = false;
  std::size_t trailerBytes_ = 0;
  std::unordered_map<std::string, std::size_t> fieldIndex_;
};

// Errors met while reading the head, in the transport's terms.
HttpTransportError httpHeadReadFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return HttpTransportError::headersTooLarge;
  }
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return HttpTransportError::connectionLost;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return HttpTransportError::badServerResponse;
  }
  return HttpTransportError::connectionLost;
}

// Errors met while reading the body: a bound exceeded there (chunk line, trailers) is a malformed answer.
HttpTransportError httpBodyReadFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return HttpTransportError::badServerResponse;
  }
  return httpHeadReadFailure(ec);
}

// Whether the exchange may still talk to its receiver. Closed by cancellation (of the request or of the whole
// client) from any thread; a receiver call holds the lock, so that once the closing returns none is running and
// none will start. Recursive, because a receiver may cancel its own exchange from inside a call.
// Threading: any thread, under `mutex`.
struct HttpReceiverGate {
  std::recursive_mutex mutex;
  bool closed = false;
};

// One request and its answer.
// Threading: made on the sending thread; after watch(), its state lives on the client's I/O thread, where every
// step is posted. Only the gate is touched from other threads (by cancellation).
class HttpExchange final : public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(asio::io_context& io, std::shared_ptr<LazyTlsClientContext> tls, const BeastHttpClient::Options& options,
               HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver)
      : io_(io),
        tls_(std::move(tls)),
        options_(options),
        request_(std::move(request)),
        receiver_(std::move(receiver)),
        resolver_(io),
        watchdog_(io) {}

  // Freed before its end: a library handler threw past our guards and took the exchange's operation with it.
  ~HttpExchange() {
    if (!done_) {
      tell([](HttpResponseReceiver& receiver) {
        receiver.didFail(Error<HttpTransportError>(HttpTransportError::connectionLost));
      });
    }
  }

  // Before the exchange starts, on the sending thread.
  void watch(const CancellationToken& request, const CancellationToken& client) {
    auto stop = [gate = gate_, weak = weak_from_this(), &io = io_]() {
      {
        std::lock_guard lock(gate->mutex);
        gate->closed = true;
      }
      asio::post(io, [weak] {
        if (auto self = weak.lock()) self->finish();
      });
    };
    requestCancellation_ = request.onCancel(stop);
    clientLifetime_ = client.onCancel(stop);
  }

  void begin();

 private:
  // Runs `f`, turning any exception into a failure of the exchange: nothing may escape onto the I/O thread.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (...) {
      fail(HttpTransportError::badServerResponse);
    }
  }

  // A completion handler that keeps the exchange alive and runs guarded.
  template <class F>
  auto guarded(F f) {
    // The return type keeps the handler as picky as `f`, for the overloads of Asio that probe their handler.
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable
           -> decltype(f(std::declval<HttpExchange&>(), std::forward<decltype(args)>(args)...), void()) {
      self->guard([&] { f(*self, std::forward<decltype(args)>(args)...); });
    };
  }

  // Calls the receiver unless the exchange was cancelled; false when it was, or when the receiver threw.
  template <class F>
  bool tell(F&& f) {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return false;
    try {
      f(*receiver_);
      return true;
    } catch (...) {
      return false;
    }
  }

  template <class F>
  void withStream(F&& f) {
    if (auto* plain = std::get_if<PlainHttpStream>(&stream_)) {
      f(*plain);
    } else if (auto* secure = std::get_if<SecureHttpStream>(&stream_)) {
      f(*secure);
    }
  }

  beast::tcp_stream& lowest() {
    if (auto* secure = std::get_if<SecureHttpStream>(&stream_)) return secure->next_layer();
    return std::get<PlainHttpStream>(stream_);
  }

  // One watchdog for every step: the step's own timeout, cut short by what is left of the exchange's budget.
  void arm() {
    const auto until = std::min(ExchangeClock::now() + request_.timeout, deadline_);
    watchdog_.expires_at(until);
    watchdog_.async_wait(guarded([armed = ++armings_](HttpExchange& self, beast::error_code ec) {
      if (ec || armed != self.armings_ || self.done_) return;
      self.timedOut_ = true;
      self.abortIO();
    }));
  }

  void abortIO() {
    resolver_.cancel();
    if (!std::holds_alternative<std::monostate>(stream_)) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
    }
  }

  // Ends the exchange without telling the receiver (it stopped the exchange itself, already heard the end, or
  // the exchange was cancelled).
  void finish() {
    if (done_) return;
    done_ = true;
    watchdog_.cancel();
    abortIO();
  }

  void fail(HttpTransportError error) {
    if (done_) return;
    if (timedOut_) error = HttpTransportError::timedOut;
    finish();
    tell([error](HttpResponseReceiver& receiver) { receiver.didFail(Error<HttpTransportError>(error)); });
  }

  // Common entry of every completion handler: true when the exchange must not go on.
  bool stopped(const beast::error_code& ec, HttpTransportError onError) {
    if (done_) return true;
    if (timedOut_) {
      fail(HttpTransportError::timedOut);
      return true;
    }
    if (ec) {
      fail(onError);
      return true;
    }
    return false;
  }

  void resolved(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (stopped(ec, HttpTransportError::cannotConnect)) return;
    const auto endpoints = BeastTransport::permittedEndpoints(results, endpoint_.secure);
    if (endpoints.empty()) return fail(HttpTransportError::cannotConnect);
    arm();
    lowest().async_connect(endpoints, guarded([](HttpExchange& self, beast::error_code ec, const tcp::endpoint&) {
                             self.connected(ec);
                           }));
  }

  void connected(beast::error_code ec) {
    if (stopped(ec, HttpTransportError::cannotConnect)) return;
    // A request is written whole and then waited on: holding back its last segment for an acknowledgement only
    // adds the peer's delayed-ACK time to every exchange.
    beast::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    auto* secure = std::get_if<SecureHttpStream>(&stream_);
    if (secure == nullptr) return writeRequest();
    if (!BeastTransport::prepareTlsClient(secure->native_handle(), endpoint_.host)) {
      return fail(HttpTransportError::secureConnectionFailed);
    }
    arm();
    secure->async_handshake(ssl::stream_base::client, guarded([](HttpExchange& self, beast::error_code ec) {
                              if (self.stopped(ec, HttpTransportError::secureConnectionFailed)) return;
                              self.writeRequest();
                            }));
  }

  // A known method, and header fields that cannot end early and write fields of their own.
  [[nodiscard]] bool isSendable() const {
    if (http::string_to_verb(request_.method) == http::verb::unknown) return false;
    if (request_.authorization && !BeastTransport::isSafeHeaderValue(request_.authorization->view())) return false;
    return std::all_of(request_.headers.begin(), request_.headers.end(), [](const auto& field) {
      return !field.first.empty() && BeastTransport::isSafeHeaderValue(field.first) &&
             BeastTransport::isSafeHeaderValue(field.second);
    });
  }

  bool composeRequest() {
    message_.version(11);
    message_.method(http::string_to_verb(request_.method));
    message_.target(endpoint_.target);
    message_.set(http::field::host, endpoint_.hostHeader);
    if (request_.authorization) message_.set(http::field::authorization, request_.authorization->view());
    for (const auto& [name, value] : request_.headers) {
      try {
        message_.insert(name, value);
      } catch (const std::length_error&) {
        return false;  // longer than a field can be
      }
    }
    message_.body() = std::move(request_.body);
    message_.prepare_payload();
    return true;
  }

  // The head, bearer token included, in one buffer we wipe. Handed to the stream as a single buffer, it goes
  // straight to the socket or the TLS engine: Beast's serializer would hand over several, which the TLS stream
  // first gathers into a buffer of its own that lives, unwiped, as long as the connection.
  bool serializeHead() {
    http::request_serializer<http::vector_body<std::uint8_t>, http::basic_fields<WipingAllocator<char>>> serializer(
        message_);
    serializer.split(true);
    beast::error_code ec;
    while (!ec && !serializer.is_header_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        head_.reserve(head_.size() + beast::buffer_bytes(buffers));
        for (const auto piece : beast::buffers_range_ref(buffers)) {
          const auto* bytes = static_cast<const char*>(piece.data());
          head_.insert(head_.end(), bytes, bytes + piece.size());
        }
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    return !ec;
  }

  void writeRequest() {
    if (!composeRequest() || !serializeHead()) return fail(HttpTransportError::invalidRequest);
    arm();
    withStream([this](auto& stream) {
      asio::async_write(stream, asio::buffer(head_.data(), head_.size()),
                       guarded([](HttpExchange& self, beast::error_code ec, std::size_t) {
                         std::vector<char, WipingAllocator<char>>().swap(self.head_);
                         if (self.stopped(ec, HttpTransportError::connectionLost)) return;
                         self.writeBody();
                       }));
    });
  }

  void writeBody() {
    auto finished = guarded([](HttpExchange& self, beast::error_code ec, std::size_t) {
      if (self.stopped(ec, HttpTransportError::connectionLost)) return;
      self.message_.body().clear();
      self.message_.body().shrink_to_fit();
      self.readHead();
    });
    if (message_.body().empty()) return finished(beast::error_code{}, 0);
    withStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(message_.body().data(), message_.body().size()), std::move(finished));
    });
  }

  void readHead() {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.maximumHeadBytes, UINT32_MAX)));
    // The receiver bounds the body as it arrives; the parser itself never holds it.
    parser_.body_limit(boost::none);
    buffer_.max_size(options_.maximumHeadBytes);
    arm();
    withStream([this](auto& stream) {
      http::async_read_header(stream, buffer_, parser_,
                              guarded([](HttpExchange& self, beast::error_code ec, std::size_t) {
                                if (self.done_) return;
                                if (ec && !self.timedOut_) return self.fail(httpHeadReadFailure(ec));
                                if (self.stopped(ec, HttpTransportError::connectionLost)) return;
                                self.headArrived();
                              }));
    });
  }

  void headArrived() {
    parser_.head.url = request_.url;
    if (auto length = parser_.content_length()) parser_.head.expectedContentLength = *length;
    bool goOn = false;
    if (!tell([&](HttpResponseReceiver& receiver) { goOn = receiver.didReceiveHead(parser_.head); }) || !goOn) {
      return finish();
    }
    parser_.eager(true);
    readBody();
  }

  void readBody() {
    if (parser_.is_done()) {
      finish();
      tell([](HttpResponseReceiver& receiver) { receiver.didComplete(); });
      return;
    }
    buffer_.max_size(std::max(httpBodyReadWindow, buffer_.size()));
    arm();
    withStream([this](auto& stream) {
      http::async_read_some(stream, buffer_, parser_,
                            guarded([](HttpExchange& self, beast::error_code ec, std::size_t) {
                              self.bodyArrived(ec);
                            }));
    });
  }

  void bodyArrived(beast::error_code ec) {
    if (done_) return;
    if (ec && !timedOut_) return fail(httpBodyReadFailure(ec));
    if (stopped(ec, HttpTransportError::connectionLost)) return;
    if (!parser_.body.empty()) {
      const Bytes piece = std::exchange(parser_.body, {});
      bool goOn = false;
      if (!tell([&](HttpResponseReceiver& receiver) { goOn = receiver.didReceiveBody(piece); }) || !goOn) {
        return finish();
      }
    }
    readBody();
  }

  asio::io_context& io_;
  // Declared before the stream, so that the stream goes first.
  std::shared_ptr<LazyTlsClientContext> tls_;
  BeastHttpClient::Options options_;
  HttpRequest request_;
  std::shared_ptr<HttpResponseReceiver> receiver_;
  std::shared_ptr<HttpReceiverGate> gate_ = std::make_shared<HttpReceiverGate>();
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  std::variant<std::monostate, PlainHttpStream, SecureHttpStream> stream_;
  NetworkEndpoint endpoint_;
  ExchangeClock::time_point deadline_;
  std::uint64_t armings_ = 0;
  bool timedOut_ = false;
  bool done_ = false;
  // Its fields hold the credential: their memory is wiped when freed.
  http::request<http::vector_body<std::uint8_t>, http::basic_fields<WipingAllocator<char>>> message_;
  std::vector<char, WipingAllocator<char>> head_;  // the serialized head, until it is written
  beast::flat_buffer buffer_;
  HttpResponseReader parser_;
  // Last: deregistering waits for a cancellation handler still running, which may touch the gate only.
  CancellationRegistration requestCancellation_;
  CancellationRegistration clientLifetime_;
};

void HttpExchange::begin() {
  if (done_) return;
  guard([this] {
    auto endpoint = NetworkEndpoint::parse(request_.url, "https", "http");
    if (!endpoint) return fail(HttpTransportError::badURL);
    // Refused before any connection: nothing of such a request goes out.
    if (!isSendable()) return fail(HttpTransportError::invalidRequest);
    endpoint_ = std::move(*endpoint);
    deadline_ = ExchangeClock::now() + options_.resourceTimeout;
    if (endpoint_.secure) {
      std::shared_ptr<ssl::context> context;
      try {
        context = tls_->context();
      } catch (...) {
        return fail(HttpTransportError::secureConnectionFailed);
      }
      stream_.emplace<SecureHttpStream>(io_, *context);
    } else {
      stream_.emplace<PlainHttpStream>(io_);
    }
    arm();
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            guarded([](HttpExchange& self, beast::error_code ec, tcp::resolver::results_type r) {
                              self.resolved(ec, r);
                            }));
  });
}

}  // namespace

struct BeastHttpClient::Impl {
  Options options;
  std::shared_ptr<NetworkIOThread> io;
  std::shared_ptr<LazyTlsClientContext> tls;
  // Cancelled by the destructor: every exchange still running stops and its receiver hears nothing more.
  CancellationSource lifetime;
};

BeastHttpClient::BeastHttpClient() : BeastHttpClient(Options{}) {}

BeastHttpClient::BeastHttpClient(Options options)
    : BeastHttpClient(std::move(options), std::make_shared<NetworkIOThread>()) {}

BeastHttpClient::BeastHttpClient(Options options, std::shared_ptr<NetworkIOThread> io)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = BeastTransport::tlsClientContext(options.trust);
  impl_->options = std::move(options);
  impl_->io = std::move(io);
}

BeastHttpClient::~BeastHttpClient() { impl_->lifetime.cancel(); }

void BeastHttpClient::send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
                           CancellationToken cancellation) {
  auto& io = impl_->io->context();
  auto exchange = std::make_shared<HttpExchange>(io, impl_->tls, impl_->options, std::move(request),
                                                 std::move(receiver));
  exchange->watch(cancellation, impl_->lifetime.token());
  asio::post(io, [exchange] { exchange->begin(); });
}

}  // namespace roridud
