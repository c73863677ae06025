#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Error.hpp"
#include "base/SecretString.hpp"
#include "base/async/CancellationToken.hpp"

namespace roridud {

using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute "http" or "https" URL. Which hosts may be reached in plain text is the caller's policy; the
  // transport itself connects in plain text to loopback addresses only.
  std::string url;
  // Names and values must not contain CR, LF or NUL; a request with one is refused (invalidRequest).
  HttpHeaderFields headers;
  Bytes body;
  // The longest wait for the next bytes of the exchange (connecting, sending, the head, each piece of body).
  std::chrono::milliseconds timeout{60'000};
  // The "Authorization" field's value ("Bearer " and the token), kept as a secret until it is written; shared by
  // the copies of the request. Must not contain CR, LF or NUL either.
  std::shared_ptr<const SecretString> authorization = nullptr;
};

struct HttpResponseHead {
  // The URL this response answers. Redirections are never followed, so it is the request's URL as sent.
  std::string url;
  int statusCode = 0;
  // One entry per distinct field name (compared without case), in order of first appearance; repeated fields
  // have their values joined with ", ".
  HttpHeaderFields headerFields;
  // The announced Content-Length, when there is one.
  std::optional<std::uint64_t> expectedContentLength;
};

// Failures of the transport itself. HTTP statuses, redirections included, are answers, not failures.
enum class HttpTransportError {
  badURL,             // not an absolute http or https URL with a host
  cannotConnect,      // name resolution or connecting failed
  secureConnectionFailed,  // the TLS handshake failed: an untrusted chain, a name mismatch, no TLS at all
  timedOut,           // no progress within the request's timeout, or the whole exchange exceeded its budget
  connectionLost,     // the peer closed or reset the connection before the response was complete (this
                      // includes a body shorter than its announced Content-Length)
  badServerResponse,  // the response is not well-formed HTTP/1.x
  headersTooLarge,    // the response head exceeds the transport's bound before it could be parsed
  invalidRequest,     // the request cannot be sent as given: an unknown method, or a header with CR, LF or NUL
};

std::string_view describe(HttpTransportError error);

// Receives one exchange's response, on the transport's own thread, one call at a time and in order. A receiver
// moves work to its owner's executor before touching the owner's state.
// Threading: the transport's I/O thread, one call at a time; hop to the owner's executor before touching its
// state.
class HttpResponseReceiver {
 public:
  virtual ~HttpResponseReceiver() = default;

  // The status line and header fields have arrived. Returning false ends the exchange; nothing more is reported.
  virtual bool didReceiveHead(const HttpResponseHead& head) = 0;
  // The next bytes of the body, never empty. Returning false ends the exchange; nothing more is reported.
  virtual bool didReceiveBody(ByteView bytes) = 0;
  // The whole body has arrived.
  virtual void didComplete() = 0;
  // The exchange failed before it completed. Never called after didComplete or after a receiver stopped it.
  virtual void didFail(const Error<HttpTransportError>& error) = 0;
};

// Sends HTTP/1.1 requests, one connection per request, never following a redirection and keeping no cookies,
// caches or credentials between requests.
// Threading: safe to call from any thread.
//
// Receivers are called on the transport's thread, because the answer to each body piece (go on or stop) steers
// the reading; a caller that wants the result on its own executor awaits it through a Task (GatewayClient does).
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Starts the exchange. Once `cancellation` is cancelled the connection is dropped and, from the moment cancel()
  // returns, the receiver is called no more (a call already running is waited for; the cancelling thread must
  // therefore not be inside a receiver call of another exchange that waits for this one).
  virtual void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
                    CancellationToken cancellation) = 0;
};

}  // namespace roridud
