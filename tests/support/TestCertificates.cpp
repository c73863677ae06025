#include "support/TestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace roridud::testing {
namespace {

using TestKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TestCertificate = std::unique_ptr<X509, decltype(&X509_free)>;

TestKey newTestKey() {
  TestKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void addCertificateExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("extension failed");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

TestCertificate newTestCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* commonName,
                                   const char* subjectAltName) {
  static long serial = 1;
  TestCertificate cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (issuer == nullptr) {
    addCertificateExtension(cert.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE");
    addCertificateExtension(cert.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addCertificateExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    if (subjectAltName != nullptr) addCertificateExtension(cert.get(), issuer, NID_subject_alt_name, subjectAltName);
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return cert;
}

std::string takeBioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return takeBioText(bio);
}

std::string privateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return takeBioText(bio);
}

TestCertificates makeTestCertificates(const char* commonName, const char* subjectAltName) {
  auto caKey = newTestKey();
  auto caCert = newTestCertificate(caKey.get(), nullptr, caKey.get(), "Roridud Test CA", nullptr);
  auto serverKey = newTestKey();
  auto serverCert = newTestCertificate(serverKey.get(), caCert.get(), caKey.get(), commonName, subjectAltName);
  TestCertificates out;
  out.authorityPem = certificatePem(caCert.get());
  out.serverChainPem = certificatePem(serverCert.get());
  out.serverKeyPem = privateKeyPem(serverKey.get());
  return out;
}

}  // namespace

TestCertificates TestCertificates::make(const std::string& subjectAltName) {
  return makeTestCertificates("Roridud Test Server", subjectAltName.c_str());
}

TestCertificates TestCertificates::withCommonNameOnly(const std::string& commonName) {
  return makeTestCertificates(commonName.c_str(), nullptr);
}

}  // namespace roridud::testing
