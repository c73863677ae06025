#pragma once

// A certificate authority made on the fly and a server certificate it signed, for TLS tests on loopback.
// OpenSSL stays in TestCertificates.cpp, compiled once.

#include <string>

namespace roridud::testing {

struct TestCertificates {
  std::string authorityPem;  // the CA certificate, to trust
  std::string serverChainPem;
  std::string serverKeyPem;

  // `subjectAltName` in OpenSSL's configuration syntax, e.g. "IP:127.0.0.1" or "DNS:localhost".
  static TestCertificates make(const std::string& subjectAltName);

  // A server certificate that names its host only in the subject's CN, with no subjectAltName at all.
  static TestCertificates withCommonNameOnly(const std::string& commonName);
};

}  // namespace roridud::testing
