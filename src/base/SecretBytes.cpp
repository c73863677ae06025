/*
 * Wipes secret bytes through OpenSSL's cleanse and compares them in a time that depends on their
 * length, not their content.
 */
#include "base/SecretBytes.hpp"

#include <openssl/crypto.h>

namespace roridud {

void wipeMemory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes SecretBytes::adopt(Bytes&& bytes) {
  SecretBytes secret{ByteView(bytes)};
  wipeMemory(bytes.data(), bytes.size());
  bytes.clear();
  return secret;
}

void SecretBytes::clear() noexcept {
  // Wiping precedes `clear`, after which size() would be 0 and nothing would be overwritten.
  wipeMemory(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return a == b.view(); }

bool operator==(const SecretBytes& a, ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.bytes_.data(), b.data(), b.size()) == 0);
}

}  // namespace roridud
