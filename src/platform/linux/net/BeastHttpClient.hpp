#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/HttpClient.hpp"
#include "platform/linux/net/TlsTrust.hpp"

namespace roridud {

class NetworkIOThread;

// HTTP/1.1 over Boost.Beast on the shared network I/O thread, one connection per request. "https" is TLS through
// OpenSSL with peer verification, subjectAltName host-name (or IP address) verification and SNI; plain "http"
// connects to loopback addresses only. A redirection is handed to the receiver as the answer it is, never
// followed. Every answer is read under fixed bounds: the head, each chunk header with its extensions, and the
// trailer fields; a peer that exceeds one fails the exchange rather than growing the client.
//
// Threading: send() and the destructor may be called from any thread except the I/O thread; receivers are called
// on the I/O thread.
class BeastHttpClient final : public HttpClient {
 public:
  struct Options {
    TlsTrust trust = TlsTrust::system();
    // The whole exchange, from resolving the host to the last byte of body, must fit in this budget.
    std::chrono::milliseconds resourceTimeout{90'000};
    // The status line and header fields together, separators included. A larger head fails with headersTooLarge.
    std::size_t maximumHeadBytes = 131'072;
  };

  // Bytes of one chunk's extensions, and of all trailer fields together, beyond which the answer is refused.
  static constexpr std::size_t maximumChunkExtensionBytes = 4'096;
  static constexpr std::size_t maximumTrailerBytes = 8'192;

  // On an I/O thread of its own.
  BeastHttpClient();
  explicit BeastHttpClient(Options options);
  BeastHttpClient(Options options, std::shared_ptr<NetworkIOThread> io);
  // Ends the exchanges still running; their receivers hear nothing more once the destructor returned.
  ~BeastHttpClient() override;

  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
            CancellationToken cancellation) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
