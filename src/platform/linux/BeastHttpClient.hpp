#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/HttpClient.hpp"

namespace roridud {

// HTTP/1.1 over Boost.Beast on one I/O thread of its own, one connection per request. "https" is TLS through
// OpenSSL with peer verification, host-name (or IP address) verification and SNI; the peer must chain to the
// system trust store, or to `trustAnchorsFile` when one is given (tests with a CA made on the fly). A
// redirection is handed to the receiver as the answer it is, never followed.
// Threading: send() from any thread; each exchange's state lives on the client's I/O thread, where it is posted.
class BeastHttpClient final : public HttpClient {
 public:
  struct Options {
    // PEM certificates that replace the system trust store.
    std::optional<std::string> trustAnchorsFile;
    // The whole exchange, from resolving the host to the last byte of body, must fit in this budget.
    std::chrono::milliseconds resourceTimeout{90'000};
    // The status line and header fields together, separators included. A head that is larger fails with
    // headersTooLarge before it is parsed any further.
    std::size_t maximumHeadBytes = 131'072;
  };

  BeastHttpClient();
  explicit BeastHttpClient(Options options);
  // Stops the I/O thread; exchanges still running are dropped without further calls to their receivers.
  ~BeastHttpClient() override;

  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
