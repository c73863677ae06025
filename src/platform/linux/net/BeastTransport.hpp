#pragma once

// What the two Beast adapters share below HTTP: the TLS client set-up and the rule for plain connections.
// Included by the adapters' own translation units only (it pulls in Asio).

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/net/TlsTrust.hpp"

namespace roridud {

// A TLS client context made the first time a connection needs one, whichever thread asks first: loading a trust
// store (the system's holds some 140 certificates) takes tens of milliseconds that the launch should not spend,
// and a gateway on a loopback address never needs it at all.
// Threading: any thread; `mutex_` guards `context_`, and a second caller waits for the first one's load.
class LazyTlsClientContext {
 public:
  explicit LazyTlsClientContext(TlsTrust trust) : trust_(std::move(trust)) {}
  // Throws when the anchors cannot be loaded (and tries again at the next call).
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> context();

 private:
  const TlsTrust trust_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

struct BeastTransport {
  // A TLS 1.2+ client context that verifies peers against `trust`. Throws when the anchors cannot be loaded.
  [[nodiscard]] static std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(const TlsTrust& trust);
  // The lazily made context for `trust`: one for the system's trust store, shared by every adapter of the
  // process, and a context of its own for replacement anchors.
  [[nodiscard]] static std::shared_ptr<LazyTlsClientContext> tlsClientContext(const TlsTrust& trust);

  // SNI (for a DNS name), peer verification and the host check of one connection: the certificate must name
  // `host` in its subjectAltName (never only in its subject's CN), or carry the IP address of a literal. False
  // when OpenSSL refuses a setting; the connection must then not go on.
  [[nodiscard]] static bool prepareTlsClient(SSL* handle, const std::string& host);

  // The resolved addresses a connection may use. A plain (unencrypted) connection carries the bearer token in
  // clear, so it goes to loopback addresses only, whatever name the URL gave and whatever the resolver said.
  [[nodiscard]] static std::vector<boost::asio::ip::tcp::endpoint> permittedEndpoints(
      const boost::asio::ip::tcp::resolver::results_type& results, bool secure);

  // Whether a header value may go into a request: no CR, LF or NUL, which would end the field early and let
  // the value write fields of its own.
  [[nodiscard]] static bool isSafeHeaderValue(std::string_view value) noexcept;
};

}  // namespace roridud
