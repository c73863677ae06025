/*
 * Builds the OpenSSL client settings and filters what a connection may use. A context holds the
 * protocol floor and the trust anchors and is made on first use under a mutex; prepareTlsClient
 * then adds the host check to one connection's handle, which has to happen before its handshake.
 * The endpoint and header checks are independent of that TLS state.
 */
#include "platform/linux/net/BeastTransport.hpp"

#include <openssl/x509v3.h>

#include "platform/linux/net/NetworkEndpoint.hpp"

namespace roridud {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> BeastTransport::makeTlsClientContext(const TlsTrust& trust) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  // The two sources are alternatives: with an anchors file the system's store is not loaded, so
  // the file must hold every root the peers need.
  if (trust.anchorsFile()) {
    context->load_verify_file(*trust.anchorsFile());
  } else {
    context->set_default_verify_paths();
  }
  return context;
}

std::shared_ptr<ssl::context> LazyTlsClientContext::context() {
  std::lock_guard guard(mutex_);
  if (!context_) context_ = BeastTransport::makeTlsClientContext(trust_);
  return context_;
}

std::shared_ptr<LazyTlsClientContext> BeastTransport::tlsClientContext(const TlsTrust& trust) {
  if (trust.anchorsFile()) return std::make_shared<LazyTlsClientContext>(trust);
  // Kept for the process's life, so that no adapter's last release frees it while OpenSSL shuts down.
  static const auto* system = new std::shared_ptr<LazyTlsClientContext>(
      std::make_shared<LazyTlsClientContext>(TlsTrust::system()));
  return *system;
}

bool BeastTransport::prepareTlsClient(SSL* handle, const std::string& host) {
  const bool literal = isIPAddress(host);
  // SNI names a DNS host only.
  if (!literal && SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // A name only in the subject's CN is the legacy form that subjectAltName replaced; it is never accepted.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The length 0 makes OpenSSL measure the C string itself.
  const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (set != 1) return false;
  SSL_set_verify(handle, SSL_VERIFY_PEER, SSL_get_verify_callback(handle));
  return true;
}

std::vector<boost::asio::ip::tcp::endpoint> BeastTransport::permittedEndpoints(
    const boost::asio::ip::tcp::resolver::results_type& results, bool secure) {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const auto& entry : results) {
    // If a name resolves to one loopback and one LAN address, a plain connection keeps the first
    // only; with no loopback address the result is empty.
    if (secure || entry.endpoint().address().is_loopback()) out.push_back(entry.endpoint());
  }
  return out;
}

bool BeastTransport::isSafeHeaderValue(std::string_view value) noexcept {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace roridud
