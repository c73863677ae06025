#include "platform/linux/BeastHttpClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <thread>
#include <variant>

#include "platform/linux/NetworkEndpoint.hpp"

namespace roridud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// Errors met while reading the response, in the transport's terms.
HttpTransportError readFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return HttpTransportError::headersTooLarge;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == ssl::error::stream_truncated) {
    return HttpTransportError::connectionLost;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return HttpTransportError::badServerResponse;
  }
  return HttpTransportError::connectionLost;
}

// Threading: touched only on the client's I/O thread.
class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, ssl::context& tls, const BeastHttpClient::Options& options, HttpRequest request,
           std::shared_ptr<HttpResponseReceiver> receiver)
      : io_(io),
        tls_(tls),
        options_(options),
        request_(std::move(request)),
        receiver_(std::move(receiver)),
        resolver_(io),
        watchdog_(io) {}

  void begin() {
    auto endpoint = NetworkEndpoint::parse(request_.url, "https", "http");
    if (!endpoint) return fail(HttpTransportError::badURL);
    endpoint_ = std::move(*endpoint);
    deadline_ = Clock::now() + options_.resourceTimeout;
    if (endpoint_.secure) {
      stream_.emplace<SecureStream>(io_, tls_);
    } else {
      stream_.emplace<PlainStream>(io_);
    }
    arm();
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              self->resolved(ec, std::move(results));
                            });
  }

 private:
  template <class F>
  void withStream(F&& f) {
    if (auto* plain = std::get_if<PlainStream>(&stream_)) {
      f(*plain);
    } else if (auto* secure = std::get_if<SecureStream>(&stream_)) {
      f(*secure);
    }
  }

  beast::tcp_stream& lowest() {
    if (auto* secure = std::get_if<SecureStream>(&stream_)) return secure->next_layer();
    return std::get<PlainStream>(stream_);
  }

  // One watchdog for every step: the step's own timeout, cut short by what is left of the exchange's budget.
  void arm() {
    const auto until = std::min(Clock::now() + request_.timeout, deadline_);
    watchdog_.expires_at(until);
    watchdog_.async_wait([self = shared_from_this(), armed = ++armings_](beast::error_code ec) {
      if (ec || armed != self->armings_ || self->done_) return;
      self->timedOut_ = true;
      self->abortIO();
    });
  }

  void abortIO() {
    resolver_.cancel();
    if (!std::holds_alternative<std::monostate>(stream_)) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
    }
  }

  // Ends the exchange without telling the receiver (it stopped the exchange itself, or already heard the end).
  void finish() {
    done_ = true;
    watchdog_.cancel();
    abortIO();
  }

  void fail(HttpTransportError error) {
    if (done_) return;
    if (timedOut_) error = HttpTransportError::timedOut;
    finish();
    receiver_->didFail(Error<HttpTransportError>(error));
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

  void resolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (stopped(ec, HttpTransportError::cannotConnect)) return;
    arm();
    lowest().async_connect(results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      self->connected(ec);
    });
  }

  void connected(beast::error_code ec) {
    if (stopped(ec, HttpTransportError::cannotConnect)) return;
    // A request is written whole and then waited on: holding back its last segment for an acknowledgement only
    // adds the peer's delayed-ACK time to every exchange.
    beast::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    auto* secure = std::get_if<SecureStream>(&stream_);
    if (secure == nullptr) return writeRequest();
    SSL* handle = secure->native_handle();
    const bool literal = isIPAddress(endpoint_.host);
    // SNI names a DNS host only; the certificate must match the host name, or the IP address for a literal.
    if (!literal && SSL_set_tlsext_host_name(handle, endpoint_.host.c_str()) != 1) {
      return fail(HttpTransportError::secureConnectionFailed);
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0);
    if (set != 1) return fail(HttpTransportError::secureConnectionFailed);
    secure->set_verify_mode(ssl::verify_peer);
    arm();
    secure->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (self->stopped(ec, HttpTransportError::secureConnectionFailed)) return;
      self->writeRequest();
    });
  }

  void writeRequest() {
    http::verb verb = http::string_to_verb(request_.method);
    if (verb == http::verb::unknown) return fail(HttpTransportError::badURL);
    message_.version(11);
    message_.method(verb);
    message_.target(endpoint_.target);
    message_.set(http::field::host, endpoint_.hostHeader);
    for (const auto& [name, value] : request_.headers) message_.insert(name, value);
    message_.body() = std::move(request_.body);
    message_.prepare_payload();
    arm();
    withStream([this](auto& stream) {
      http::async_write(stream, message_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->stopped(ec, HttpTransportError::connectionLost)) return;
        self->message_.body().clear();
        self->message_.body().shrink_to_fit();
        self->readHead();
      });
    });
  }

  void readHead() {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.maximumHeadBytes, UINT32_MAX)));
    // The receiver bounds the body as it arrives; the parser itself never holds it.
    parser_.body_limit(boost::none);
    arm();
    withStream([this](auto& stream) {
      http::async_read_header(stream, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->done_) return;
        if (ec && !self->timedOut_) return self->fail(readFailure(ec));
        if (self->stopped(ec, HttpTransportError::connectionLost)) return;
        self->headArrived();
      });
    });
  }

  void headArrived() {
    HttpResponseHead head;
    head.url = request_.url;
    const auto& response = parser_.get();
    head.statusCode = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      const std::string_view name = field.name_string();
      const std::string_view value = field.value();
      auto existing = std::find_if(head.headerFields.begin(), head.headerFields.end(),
                                   [&](const auto& entry) { return beast::iequals(entry.first, name); });
      if (existing == head.headerFields.end()) {
        head.headerFields.emplace_back(std::string(name), std::string(value));
      } else {
        existing->second.append(", ").append(value);
      }
    }
    if (auto length = parser_.content_length()) head.expectedContentLength = *length;
    if (!receiver_->didReceiveHead(head)) return finish();
    readBody();
  }

  void readBody() {
    if (parser_.is_done()) {
      finish();
      return receiver_->didComplete();
    }
    parser_.get().body().data = chunk_.data();
    parser_.get().body().size = chunk_.size();
    arm();
    withStream([this](auto& stream) {
      http::async_read_some(stream, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->bodyArrived(ec);
      });
    });
  }

  void bodyArrived(beast::error_code ec) {
    if (done_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && !timedOut_) return fail(readFailure(ec));
    if (stopped(ec, HttpTransportError::connectionLost)) return;
    const std::size_t filled = chunk_.size() - parser_.get().body().size;
    if (filled > 0 && !receiver_->didReceiveBody(ByteView(chunk_.data(), filled))) return finish();
    readBody();
  }

  asio::io_context& io_;
  ssl::context& tls_;
  BeastHttpClient::Options options_;
  HttpRequest request_;
  std::shared_ptr<HttpResponseReceiver> receiver_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  std::variant<std::monostate, PlainStream, SecureStream> stream_;
  NetworkEndpoint endpoint_;
  Clock::time_point deadline_;
  std::uint64_t armings_ = 0;
  bool timedOut_ = false;
  bool done_ = false;
  http::request<http::vector_body<std::uint8_t>> message_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  std::array<std::uint8_t, 65'536> chunk_{};
};

}  // namespace

struct BeastHttpClient::Impl {
  Options options;
  // Declared before the I/O context so that every stream, destroyed with the context's pending handlers, goes
  // before the TLS context it was made from.
  ssl::context tls{ssl::context::tls_client};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

BeastHttpClient::BeastHttpClient() : BeastHttpClient(Options{}) {}

BeastHttpClient::BeastHttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls.set_verify_mode(ssl::verify_peer);
  if (impl_->options.trustAnchorsFile) {
    impl_->tls.load_verify_file(*impl_->options.trustAnchorsFile);
  } else {
    impl_->tls.set_default_verify_paths();
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

BeastHttpClient::~BeastHttpClient() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void BeastHttpClient::send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver) {
  auto exchange =
      std::make_shared<Exchange>(impl_->io, impl_->tls, impl_->options, std::move(request), std::move(receiver));
  asio::post(impl_->io, [exchange] { exchange->begin(); });
}

}  // namespace roridud
