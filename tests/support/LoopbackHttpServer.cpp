/*
 * Accepts loopback connections one after another on a single thread, reads one request from each,
 * asks the handler for a reply and writes it out, through TLS when an identity was given. The
 * public class forwards to Impl, whose mutex guards the stop flag and the recorded requests. One
 * condition variable announces changes to both, so its waiters test their own predicate.
 * Destruction sets the flag, wakes the thread and joins it.
 */
#include "support/LoopbackHttpServer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace roridud::testing {

// Sizes are compared first because std::equal reads as many characters of `name` as `key` has.
std::optional<std::string> RecordedRequest::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

// The whole response is one piece: http(200, "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
// 2\r\n\r\nhi", with extra fields placed before Content-Length.
CannedReply CannedReply::http(int status, std::string body, std::vector<std::pair<std::string, std::string>> fields,
                              std::string reason) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return CannedReply{{std::move(text)}};
}

struct LoopbackHttpServer::Impl {
  Impl(Handler handler, std::optional<TlsIdentity> tls)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(tls->certificateChainPem));
      tls_->use_private_key(boost::asio::buffer(tls->privateKeyPem), boost::asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the TLS context and port are set, since run() uses the members at once.
    // The acceptor already listens on a port the system picked (port 0 was asked for), so clients
    // can connect before the thread reaches accept.
    thread_ = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }

  void run() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        // Tested before counting, so the destructor's own connection never shows in connections_.
        if (stopping_) return;
      }
      if (ec) continue;
      ++connections_;
      if (tls_) {
        // The stream only refers to `socket`, so the close below ends TLS and plain connections
        // alike.
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, *tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(socket);
      }
      socket.close(ec);
    }
  }

  template <class Stream>
  void serve(Stream& stream) {
    auto request = readRequest(stream);
    if (!request) return;
    // Runs on the server thread without the mutex held, so a handler may call requests(); the
    // current request is not in that list yet. It is recorded before the first reply byte is
    // written, so a client that has seen any of the reply will find its request there.
    CannedReply reply = handler_(*request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(*request));
    }
    changed_.notify_all();
    for (const auto& piece : reply.pieces) {
      if (reply.pause.count() > 0) {
        std::unique_lock lock(mutex_);
        // A pause that stopping cuts short; the remaining pieces are then dropped.
        if (changed_.wait_for(lock, reply.pause, [&] { return stopping_; })) return;
      }
      boost::system::error_code ec;
      boost::asio::write(stream, boost::asio::buffer(piece), ec);
      if (ec) return;
    }
    while (reply.generator) {
      const auto piece = reply.generator();
      if (!piece) break;
      boost::system::error_code ec;
      boost::asio::write(stream, boost::asio::buffer(*piece), ec);
      if (ec) return;
    }
    if (reply.holdOpen) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_; });
    }
  }

  template <class Stream>
  static std::optional<RecordedRequest> readRequest(Stream& stream) {
    RecordedRequest request;
    std::string& raw = request.raw;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return std::nullopt;
      raw.append(buffer, n);
      headEnd = raw.find("\r\n\r\n");
      // Limits what is read while looking for the end of the head to 1 MiB; body bytes read later
      // are not held to it.
      if (raw.size() > (1u << 20)) return std::nullopt;
    }
    request.head = raw.substr(0, headEnd + 4);
    // For "GET /a HTTP/1.1" the line break is at 15, so fields start at 17; the spaces at 3 and 6
    // give the target substr(4, 2), "/a".
    std::size_t lineStart = request.head.find("\r\n") + 2;
    const std::string requestLine = request.head.substr(0, lineStart - 2);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineStart < headEnd) {
      const std::size_t lineEnd = request.head.find("\r\n", lineStart);
      const std::string line = request.head.substr(lineStart, lineEnd - lineStart);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.fields.emplace_back(line.substr(0, colon), value);
      lineStart = lineEnd + 2;
    }
    std::size_t length = 0;
    if (auto text = request.field("Content-Length")) length = std::stoull(*text);
    // The reads for the head may already have brought part or all of the body, so only the
    // shortfall is read. Without Content-Length the length is 0 and the body stays empty.
    while (raw.size() < headEnd + 4 + length) {
      boost::system::error_code ec;
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return std::nullopt;
      raw.append(buffer, n);
    }
    request.body = raw.substr(headEnd + 4, length);
    return request;
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::atomic<std::size_t> connections_{0};
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(tls))) {}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
LoopbackHttpServer::~LoopbackHttpServer() = default;

std::uint16_t LoopbackHttpServer::port() const { return impl_->port_; }

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port_) +
         std::string(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

// `count` is the total since the server started, not further arrivals; false means the bound
// passed first.
bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, bound, [&] { return impl_->requests_.size() >= count; });
}

// Includes connections whose handshake failed or whose request never arrived whole, so it can
// exceed requests().size().
std::size_t LoopbackHttpServer::connectionCount() const { return impl_->connections_.load(); }

}  // namespace roridud::testing
